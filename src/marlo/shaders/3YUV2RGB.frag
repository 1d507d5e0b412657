// Three-plane 4:2:0 (I420) to RGB: Y, U and V at units 0, 1 and 2.
// u_lumaOffset is 16/255 for video range and 0 for full range.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform mat3 u_colorConversionMatrix;
uniform float u_lumaOffset;
varying vec2 v_texcoord0;

void main() {
  vec3 yuv = vec3(texture2D(MARLO_Tex0, v_texcoord0).r - u_lumaOffset,
                  texture2D(MARLO_Tex1, v_texcoord0).r - 128.0 / 255.0,
                  texture2D(MARLO_Tex2, v_texcoord0).r - 128.0 / 255.0);
  gl_FragColor = vec4(clamp(u_colorConversionMatrix * yuv, 0.0, 1.0), 1.0);
}
