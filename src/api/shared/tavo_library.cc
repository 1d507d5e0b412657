// libtavo.so is made of the areas' static libraries (see CMakeLists.txt);
// a shared library target needs one source of its own.
