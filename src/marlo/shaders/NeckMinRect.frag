// Neck and forehead masks: the skin probability (unit 0) where the fan
// lies, lowered where the two skin blurs (units 1 and 2) disagree, that is
// at edges such as hair, collars and the jaw line.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
varying vec2 v_texcoord0;

void main() {
  float skin = texture2D(MARLO_Tex0, v_texcoord0).r;
  vec3 near = texture2D(MARLO_Tex1, v_texcoord0).rgb;
  vec3 wide = texture2D(MARLO_Tex2, v_texcoord0).rgb;
  float edge = clamp(length(near - wide) * 4.0, 0.0, 1.0);
  gl_FragColor = vec4(vec3(skin * (1.0 - edge)), 1.0);
}
