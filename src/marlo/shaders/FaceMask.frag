// Face-region image over the landmark mesh, opaque: r = max(under-eye
// bags, eyes), g mid-face (nasolabial folds and cheeks), b = max(lips and
// mouth, eyes). The mesh's alpha marks the face in the target.
precision mediump float;
uniform sampler2D MARLO_Tex0;
varying vec2 v_texcoord0;
varying float v_state;

void main() {
  gl_FragColor = vec4(texture2D(MARLO_Tex0, v_texcoord0).rgb, 1.0);
}
