// Surface buffing, the blend over the frame (unit 0): the surface blur
// (unit 3) mixed in by smoothIntensity over the skin mask (unit 4); the
// brightened frame (unit 1) and its blur (unit 2) are bound for it too.
// Sharpening adds sharpIntensity times the frame minus the mean of its four
// neighbours (widthOffset, heightOffset) away, over the skin mask.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex3;
uniform sampler2D MARLO_Tex4;
uniform float smoothIntensity;
uniform int enableBlur;
uniform float sharpIntensity;
uniform int enableSharpen;
uniform float widthOffset;
uniform float heightOffset;
varying vec2 v_texcoord0;

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  float skin = smoothstep(0.1, 0.5, texture2D(MARLO_Tex4, v_texcoord0).r);
  vec3 result = frame.rgb;
  if (enableBlur == 1) {
    vec3 surface = texture2D(MARLO_Tex3, v_texcoord0).rgb;
    result = mix(frame.rgb, surface, clamp(smoothIntensity, 0.0, 1.0) * skin);
  }
  if (enableSharpen == 1) {
    vec2 dx = vec2(widthOffset, 0.0);
    vec2 dy = vec2(0.0, heightOffset);
    vec3 around = (texture2D(MARLO_Tex0, v_texcoord0 - dx).rgb +
                   texture2D(MARLO_Tex0, v_texcoord0 + dx).rgb +
                   texture2D(MARLO_Tex0, v_texcoord0 - dy).rgb +
                   texture2D(MARLO_Tex0, v_texcoord0 + dy).rgb) * 0.25;
    result += clamp(sharpIntensity, 0.0, 1.0) * (frame.rgb - around) * skin;
  }
  gl_FragColor = vec4(clamp(result, 0.0, 1.0), frame.a);
}
