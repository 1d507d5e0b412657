// OpenGL ES declarations for the render engine's own .cc files. Only render
// sources include this; its public headers use plain integer types so that
// their users never see GL.
#ifndef RENDER_GL_HEADERS_H_
#define RENDER_GL_HEADERS_H_

#include <GLES3/gl3.h>
// After gl3.h: BGRA formats and the other extension tokens.
#include <GLES2/gl2ext.h>

#endif  // RENDER_GL_HEADERS_H_
