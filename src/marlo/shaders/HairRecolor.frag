// Tints the hair: where the softened mask (unit 1) holds hair and the skin
// mask (unit 2) does not, the frame's lightness is carried by new_color.
// Elsewhere the frame is unchanged.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform vec3 new_color;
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
  float hair = texture2D(MARLO_Tex1, MaskCoord(v_texcoord0)).r;
  float skin = texture2D(MARLO_Tex2, v_texcoord0).r;
  float amount = hair * (1.0 - skin);
  float luma = dot(frame.rgb, vec3(0.299, 0.587, 0.114));
  float colorLuma = max(dot(new_color, vec3(0.299, 0.587, 0.114)), 0.05);
  vec3 tinted = clamp(new_color * (luma / colorLuma), 0.0, 1.0);
  gl_FragColor = vec4(mix(frame.rgb, tinted, amount), frame.a);
}
