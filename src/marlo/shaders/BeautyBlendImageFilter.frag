// Skin buffing, the blend over the frame (unit 0), edge-keeping like a
// guided filter: with m the mean blur (unit 1) and v the blurred spread
// (unit 2, scaled by 20), a = v / (v + eps) keeps the frame where it varies
// much (edges) and takes the mean where it varies little (skin texture,
// noise); eps grows with blurAlpha. The result is mixed in by blurAlpha,
// over the skin mask (unit 4) when enableSkinDetect is set. Sharpening adds
// u_sharpen times the frame minus the mean of its four neighbours 2 pixels
// away (sharpenWidthOffset, sharpenHeightOffset); while smoothing it is
// weighted by a, so that it sharpens edges and not the noise just removed.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform sampler2D MARLO_Tex4;
uniform float blurAlpha;
uniform int enableBlur;
uniform float u_sharpen;
uniform int enableSharpen;
uniform int enableSkinDetect;
uniform float sharpenWidthOffset;
uniform float sharpenHeightOffset;
varying vec2 v_texcoord0;

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  float skin = 1.0;
  if (enableSkinDetect == 1)
    skin = smoothstep(0.1, 0.5, texture2D(MARLO_Tex4, v_texcoord0).r);
  vec3 result = frame.rgb;
  float edge = 1.0;
  if (enableBlur == 1) {
    float alpha = clamp(blurAlpha, 0.0, 1.0);
    vec3 mean = texture2D(MARLO_Tex1, v_texcoord0).rgb;
    float spread = dot(texture2D(MARLO_Tex2, v_texcoord0).rgb,
                       vec3(0.299, 0.587, 0.114)) / 20.0;
    float a = spread / (spread + 0.01 * alpha + 1e-5);
    vec3 smoothed = mean + a * (frame.rgb - mean);
    result = mix(frame.rgb, smoothed, alpha * skin);
    edge = a;
  }
  if (enableSharpen == 1) {
    vec2 dx = vec2(sharpenWidthOffset, 0.0);
    vec2 dy = vec2(0.0, sharpenHeightOffset);
    vec3 around = (texture2D(MARLO_Tex0, v_texcoord0 - dx).rgb +
                   texture2D(MARLO_Tex0, v_texcoord0 + dx).rgb +
                   texture2D(MARLO_Tex0, v_texcoord0 - dy).rgb +
                   texture2D(MARLO_Tex0, v_texcoord0 + dy).rgb) * 0.25;
    result += clamp(u_sharpen, 0.0, 1.0) * (frame.rgb - around) * skin * edge;
  }
  gl_FragColor = vec4(clamp(result, 0.0, 1.0), frame.a);
}
