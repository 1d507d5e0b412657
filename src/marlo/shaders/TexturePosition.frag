// Default fragment shader: the texture bound at unit 0 as it is.
precision mediump float;
uniform sampler2D MARLO_Tex0;
varying vec2 v_texcoord0;

void main() {
  gl_FragColor = texture2D(MARLO_Tex0, v_texcoord0);
}
