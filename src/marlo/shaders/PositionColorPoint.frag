// Debug points: the vertex colour.
precision mediump float;
varying vec4 v_color0;

void main() {
  gl_FragColor = v_color0;
}
