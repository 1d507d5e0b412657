// RGB to the interleaved chroma plane (U in red, V in green), drawn at half
// size: the linear sample at a chroma texel's centre is the mean of the 2×2
// input pixels it covers.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform mat3 u_colorConversionMatrix;
varying vec2 v_texcoord0;

void main() {
  vec3 yuv = u_colorConversionMatrix * texture2D(MARLO_Tex0, v_texcoord0).rgb;
  gl_FragColor = vec4(yuv.yz + 128.0 / 255.0, 0.0, 1.0);
}
