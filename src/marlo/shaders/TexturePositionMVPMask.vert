// The quad through u_mvp for a sprite drawn through a person mask: the
// sprite's texture coordinate, and the position on screen (0..1) that the
// mask is sampled at.
attribute vec4 a_position;
attribute vec2 a_texcoord0;
uniform mat4 u_mvp;
varying vec2 v_texcoord0;
varying vec2 v_screencoord;

void main() {
  gl_Position = u_mvp * a_position;
  v_texcoord0 = a_texcoord0;
  v_screencoord = gl_Position.xy / gl_Position.w * 0.5 + 0.5;
}
