// The matte's 3 x 3 minimum, taps (texelWidthOffset, texelHeightOffset)
// apart: the person shrinks by a tap, so that the screen's fringe around
// it is keyed too.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 v_texcoord0;

void main() {
  float m = 1.0;
  for (int y = -1; y <= 1; ++y) {
    for (int x = -1; x <= 1; ++x) {
      vec2 at = v_texcoord0 + vec2(float(x) * texelWidthOffset,
                                   float(y) * texelHeightOffset);
      m = min(m, texture2D(MARLO_Tex0, at).r);
    }
  }
  gl_FragColor = vec4(vec3(m), 1.0);
}
