// Face box: the frame (unit 0) inside the box, opaque, so that alpha marks
// the boxes in the mask target.
precision mediump float;
uniform sampler2D MARLO_Tex0;
varying vec2 v_texcoord0;

void main() {
  gl_FragColor = vec4(texture2D(MARLO_Tex0, v_texcoord0).rgb, 1.0);
}
