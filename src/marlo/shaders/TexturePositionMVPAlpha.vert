// The sticker vertex shader with an opacity per vertex (a_alpha), passed on
// for the fragment shader to multiply the texture by.
attribute vec4 a_position;
attribute vec2 a_texcoord0;
attribute float a_alpha;
uniform mat4 u_mvp;
varying vec2 v_texcoord0;
varying float v_alpha;

void main() {
  gl_Position = u_mvp * a_position;
  v_texcoord0 = a_texcoord0;
  v_alpha = a_alpha;
}
