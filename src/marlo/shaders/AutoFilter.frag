// The automatic colour correction of the frame (unit 0) over the skin mask
// (unit 1). lRate is the relative excess of lightness (positive: too
// light), aRate and bRate the excess of the two chroma axes on a 0..1
// scale; the colour moves against them: lightness scaled by 1 - lRate, red
// against green by aRate, yellow against blue by bRate. Skin reads as
// skin from a probability of about 0.4 up, fading out below 0.05.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform float lRate;
uniform float aRate;
uniform float bRate;
varying vec2 v_texcoord0;

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  float skin = smoothstep(0.05, 0.4, texture2D(MARLO_Tex1, v_texcoord0).r);
  vec3 c = frame.rgb * (1.0 - clamp(lRate, -0.5, 0.5));
  c += vec3(-0.5, 0.5, 0.0) * clamp(aRate, -0.5, 0.5);
  c += vec3(-0.25, -0.25, 0.5) * clamp(bRate, -0.5, 0.5);
  gl_FragColor = vec4(mix(frame.rgb, clamp(c, 0.0, 1.0), skin), frame.a);
}
