// Default vertex shader: the quad's position through u_mvp, the texture
// coordinate passed on. GLSL ES 1.00, so it compiles on ES 2 and ES 3.
attribute vec4 a_position;
attribute vec2 a_texcoord0;
uniform mat4 u_mvp;
varying vec2 v_texcoord0;

void main() {
  gl_Position = u_mvp * a_position;
  v_texcoord0 = a_texcoord0;
}
