// Softens the matte's edge: a 3 x 3 Gaussian (1 2 1 by 1 2 1), taps
// (texelWidthOffset, texelHeightOffset) apart.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform float texelWidthOffset;
uniform float texelHeightOffset;
varying vec2 v_texcoord0;

void main() {
  vec2 dx = vec2(texelWidthOffset, 0.0);
  vec2 dy = vec2(0.0, texelHeightOffset);
  float m = texture2D(MARLO_Tex0, v_texcoord0).r * 4.0;
  m += (texture2D(MARLO_Tex0, v_texcoord0 - dx).r +
        texture2D(MARLO_Tex0, v_texcoord0 + dx).r +
        texture2D(MARLO_Tex0, v_texcoord0 - dy).r +
        texture2D(MARLO_Tex0, v_texcoord0 + dy).r) * 2.0;
  m += texture2D(MARLO_Tex0, v_texcoord0 - dx - dy).r +
       texture2D(MARLO_Tex0, v_texcoord0 + dx - dy).r +
       texture2D(MARLO_Tex0, v_texcoord0 - dx + dy).r +
       texture2D(MARLO_Tex0, v_texcoord0 + dx + dy).r;
  gl_FragColor = vec4(vec3(m / 16.0), 1.0);
}
