// Debug points: position through u_mvp, the point size from a_texcoord0.x;
// the colour's bytes arrive as (B, G, R, A) of a 0xAARRGGBB value.
attribute vec4 a_position;
attribute vec4 a_color0;
attribute vec2 a_texcoord0;
uniform mat4 u_mvp;
varying vec4 v_color0;

void main() {
  gl_Position = u_mvp * a_position;
  gl_PointSize = a_texcoord0.x;
  v_color0 = a_color0.zyxw;
}
