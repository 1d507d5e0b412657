// A sprite drawn behind the person: only where the person mask (unit 1)
// holds the background, at the node's opacity u_alpha. The output is
// premultiplied, so that the (one, one minus source alpha) blend keeps the
// frame where the person is.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform float u_alpha;
uniform float isRotate;
uniform float isRotate90;
uniform float isRotate270;
uniform float isUpsideDown;
uniform float isFlipAxisX;
uniform float isFlipAxisY;
varying vec2 v_texcoord0;
varying vec2 v_screencoord;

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
  vec4 color = texture2D(MARLO_Tex0, v_texcoord0);
  float person = texture2D(MARLO_Tex1, MaskCoord(v_screencoord)).r;
  gl_FragColor = color * (1.0 - person) * u_alpha;
}
