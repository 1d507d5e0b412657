// A sticker with its opacity: premultiplied texture times u_alpha, drawn
// with (one, one minus source alpha).
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float u_alpha;
varying vec2 v_texcoord0;

void main() {
  gl_FragColor = texture2D(MARLO_Tex0, v_texcoord0) * u_alpha;
}
