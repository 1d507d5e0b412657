/*
 * Holds two copies of the GL function table: the one loaded for the context and the one that calls
 * go through. The first access builds both from the linked ES 3 functions, and LoadMarloGL
 * rebuilds both for the actual context. A test replaces only the active copy, so the loaded one
 * remains available for forwarding and for restoring. The tables have no lock, so loading or
 * swapping must not overlap with GL calls from other threads.
 */
#include "marlo/rhi/gl_api.h"

#include <EGL/egl.h>
#include <string.h>

#include <string>

namespace marlo {
namespace {

struct Tables {
  Tables() { Fill(6); }

  // Starts from the full linked set each time, so going from type 5 back to type 6 leaves no
  // extension pointer behind. Writes `loaded` only; the caller must copy it to `active`.
  void Fill(int renderer_type) {
// Expands to lines such as `loaded.glClear = &::glClear;`, where the leading :: names the global
// GL function and not the table member.
#define MARLO_GL_LINKED(ret, name, params, args) loaded.name = &::name;
    MARLO_GL_FUNCTIONS(MARLO_GL_LINKED)
#undef MARLO_GL_LINKED
    vertex_array_names = "";
    // Any value other than 6 takes the ES 2 path below.
    if (renderer_type == 6)
      return;
    // An ES 2 context offers these only as extensions; the ES 3 symbols of
    // the library must not be called on it.
    loaded.glBindVertexArray = reinterpret_cast<PFNGLBINDVERTEXARRAYOESPROC>(
        eglGetProcAddress("glBindVertexArrayOES"));
    // A non-null pointer from eglGetProcAddress does not prove that the context supports the
    // function; the extension string tells that.
    loaded.glDeleteVertexArrays =
        reinterpret_cast<PFNGLDELETEVERTEXARRAYSOESPROC>(
            eglGetProcAddress("glDeleteVertexArraysOES"));
    loaded.glGenVertexArrays = reinterpret_cast<PFNGLGENVERTEXARRAYSOESPROC>(
        eglGetProcAddress("glGenVertexArraysOES"));
    loaded.glMapBufferRange = reinterpret_cast<PFNGLMAPBUFFERRANGEEXTPROC>(
        eglGetProcAddress("glMapBufferRangeEXT"));
    loaded.glUnmapBuffer = reinterpret_cast<PFNGLUNMAPBUFFEROESPROC>(
        eglGetProcAddress("glUnmapBufferOES"));
    // Replaces the linked ES 3 pointer set above. Code that may run on ES 2 must test this entry
    // before calling it.
    loaded.glVertexAttribDivisor = nullptr;
    // Doubles as the ES 2 flag: MarloGLEntryName checks only whether this string is empty.
    vertex_array_names = "OES";
  }

  GLApi loaded;
  GLApi active;
  const char* vertex_array_names = "";
};

Tables& GetTables() {
  // Initialized once, even when threads race to the first call, and never deleted, so the tables
  // stay usable while static objects are destroyed at exit.
  static Tables* tables = [] {
    auto* t = new Tables();
    // The constructor fills only `loaded`; without this copy the pointers in `active` would be
    // indeterminate.
    t->active = t->loaded;
    return t;
  }();
  return *tables;
}

}  // namespace

GLApi& MarloGL() {
  // Returns the active table itself, so a kept reference also sees later loads and swaps.
  return GetTables().active;
}

const GLApi& LoadedMarloGL() {
  // A test wrapper must forward through this table; forwarding through MarloGL() would make it
  // call itself.
  return GetTables().loaded;
}

void LoadMarloGL(int renderer_type) {
  Tables& tables = GetTables();
  tables.Fill(renderer_type);
  // Also replaces a table set by SetMarloGLForTesting, so a test must install its wrapper after
  // loading.
  tables.active = tables.loaded;
}

const char* MarloGLEntryName(const char* function) {
  const Tables& tables = GetTables();
  const bool es2 = tables.vertex_array_names[0] != '\0';
  struct Es2Name {
    const char* function;
    const char* es2_name;
  };
  // Must match the entries that Fill replaces for ES 2. An entry missing here would be reported
  // under its core name by the search below.
  static const Es2Name kEs2Names[] = {
      {"glBindVertexArray", "glBindVertexArrayOES"},
      {"glDeleteVertexArrays", "glDeleteVertexArraysOES"},
      {"glGenVertexArrays", "glGenVertexArraysOES"},
      {"glMapBufferRange", "glMapBufferRangeEXT"},
      {"glUnmapBuffer", "glUnmapBufferOES"},
      {"glVertexAttribDivisor", ""},
  };
  // Comes before the general search because these functions are in the full list too. On ES 2
  // "glUnmapBuffer" gives "glUnmapBufferOES", while "glClear" matches nothing here and is found
  // below under its own name.
  if (es2) {
    for (const auto& entry : kEs2Names) {
      if (strcmp(entry.function, function) == 0)
        return entry.es2_name;
    }
  }
// Expands to one comparison per list entry, so a function added to the list is found without a
// change here. The result is a string literal, which the caller must not free.
#define MARLO_GL_NAME(ret, name, params, args) \
  if (strcmp(#name, function) == 0)            \
    return #name;
  MARLO_GL_FUNCTIONS(MARLO_GL_NAME)
#undef MARLO_GL_NAME
  return "";
}

void SetMarloGLForTesting(const GLApi* table) {
  Tables& tables = GetTables();
  // The table is copied, so the caller's object may go away afterwards, and later changes to it
  // have no effect until it is set again.
  tables.active = table ? *table : tables.loaded;
}

}  // namespace marlo
