// A sticker with its opacity and an opacity per vertex: premultiplied
// texture times u_alpha times v_alpha, drawn with (one, one minus source
// alpha).
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float u_alpha;
varying vec2 v_texcoord0;
varying float v_alpha;

void main() {
  gl_FragColor = texture2D(MARLO_Tex0, v_texcoord0) * (u_alpha * v_alpha);
}
