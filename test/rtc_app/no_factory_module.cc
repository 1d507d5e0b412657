// A library that is not an engine: it lacks the factory symbol.
extern "C" __attribute__((visibility("default"))) int NotAnRtcEngine() {
  return 1;
}
