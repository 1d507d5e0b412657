// Vertex shader of full-target passes: the quad is already in clip space.
attribute vec4 a_position;
attribute vec2 a_texcoord0;
varying vec2 v_texcoord0;

void main() {
  gl_Position = a_position;
  v_texcoord0 = a_texcoord0;
}
