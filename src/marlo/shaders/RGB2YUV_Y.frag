// RGB to the luma plane: Y in the red channel. u_lumaOffset is 16/255 for
// video range and 0 for full range.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform mat3 u_colorConversionMatrix;
uniform float u_lumaOffset;
varying vec2 v_texcoord0;

void main() {
  vec3 yuv = u_colorConversionMatrix * texture2D(MARLO_Tex0, v_texcoord0).rgb;
  float y = yuv.x + u_lumaOffset;
  gl_FragColor = vec4(y, y, y, 1.0);
}
