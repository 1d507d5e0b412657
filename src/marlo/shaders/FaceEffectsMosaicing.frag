// Mosaic: inside the mask (unit 1, alpha) every cell of singleStepOffset
// (texture units) takes the frame's colour at its centre; elsewhere, and
// with a zero step, the frame (unit 0) as it is.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform vec2 singleStepOffset;
varying vec2 v_texcoord0;

void main() {
  float inside = texture2D(MARLO_Tex1, v_texcoord0).a;
  if (inside > 0.5 && singleStepOffset.x > 0.0 && singleStepOffset.y > 0.0) {
    vec2 cell = (floor(v_texcoord0 / singleStepOffset) + 0.5) * singleStepOffset;
    gl_FragColor = texture2D(MARLO_Tex0, cell);
  } else {
    gl_FragColor = texture2D(MARLO_Tex0, v_texcoord0);
  }
}
