// A makeup slot drawn as a layer: its artwork (premultiplied) times the
// sprite's opacity and the opacity of the face it lies on, written as it
// is into a cleared layer target (as the in-place path would put it over
// the frame). The multi-blend pass later puts the layer over the frame by
// the layer's blend mode.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float u_alpha;
varying vec2 v_texcoord0;
varying float v_alpha;

void main() {
  gl_FragColor = texture2D(MARLO_Tex0, v_texcoord0) * (u_alpha * v_alpha);
}
