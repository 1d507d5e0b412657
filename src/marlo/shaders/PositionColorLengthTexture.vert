// Debug lines: position through u_mvp; the colour's bytes arrive as
// (B, G, R, A) of a 0xAARRGGBB value and are turned into RGBA here.
attribute vec4 a_position;
attribute vec4 a_color0;
uniform mat4 u_mvp;
varying vec4 v_color0;

void main() {
  gl_Position = u_mvp * a_position;
  v_color0 = a_color0.zyxw;
}
