// The frame with the background behind the person taken from unit 1 (the
// blurred frame for type 0, else what the owner bound there); type 2 cuts
// the person out on a transparent background. The mask at unit 2 is the
// upright frame's; the orientation flags map the output position onto it.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform int backgroundProcessType;
uniform float isRotate;
uniform float isRotate90;
uniform float isRotate270;
uniform float isUpsideDown;
uniform float isFlipAxisX;
uniform float isFlipAxisY;
varying vec2 v_texcoord0;

vec2 MaskCoord(vec2 p) {
  if (isRotate > 0.5)
    p = isRotate90 + isRotate270 > 0.5 ? p.yx : p;
  if (isFlipAxisX > 0.5)
    p.x = 1.0 - p.x;
  if (isFlipAxisY > 0.5)
    p.y = 1.0 - p.y;
  if (isUpsideDown > 0.5)
    p.y = 1.0 - p.y;
  return p;
}

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  vec4 back = backgroundProcessType == 2 ? vec4(0.0)
                                         : texture2D(MARLO_Tex1, v_texcoord0);
  float person = texture2D(MARLO_Tex2, MaskCoord(v_texcoord0)).r;
  gl_FragColor = mix(back, frame, person);
}
