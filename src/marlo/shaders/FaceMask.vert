// Face-mask mesh: positions are already in device coordinates; z carries
// the face's state word, which the position must not be clipped by.
attribute vec3 a_position;
attribute vec2 a_texcoord0;
varying vec2 v_texcoord0;
varying float v_state;

void main() {
  gl_Position = vec4(a_position.xy, 0.0, 1.0);
  v_texcoord0 = a_texcoord0;
  v_state = a_position.z;
}
