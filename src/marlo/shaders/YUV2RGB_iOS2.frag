// Two-plane 4:2:0 (NV12, NV21) to RGB: luma at unit 0, interleaved chroma at
// unit 1 (U then V; V then U when u_is_nv21 is 1). u_lumaOffset is 16/255
// for video range and 0 for full range; chroma is centred on 128/255.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform mat3 u_colorConversionMatrix;
uniform float u_lumaOffset;
uniform float u_is_nv21;
varying vec2 v_texcoord0;

void main() {
  vec2 c = texture2D(MARLO_Tex1, v_texcoord0).rg;
  vec3 yuv = vec3(texture2D(MARLO_Tex0, v_texcoord0).r - u_lumaOffset,
                  mix(c, c.yx, u_is_nv21) - 128.0 / 255.0);
  gl_FragColor = vec4(clamp(u_colorConversionMatrix * yuv, 0.0, 1.0), 1.0);
}
