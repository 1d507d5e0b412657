// Face retouching over the frame (unit 0). Unit 1 is the face-region mask
// (r = max(under-eye bags, eyes), g mid-face, b = max(lips and mouth,
// eyes); eyes and mouth never meet, so min(r, b) is the eyes), 2 the teeth
// tone curve and 3 the lip colours (both 64 wide), 4 and 5 two skin blurs
// of the frame, 6 and 7 the smoothed neck and forehead masks. Every effect
// is weighted by its strength and its mask, and skipped at 0, so that with
// every strength at 0 the frame passes bit for bit.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform sampler2D MARLO_Tex3;
uniform sampler2D MARLO_Tex5;
uniform sampler2D MARLO_Tex6;
uniform sampler2D MARLO_Tex7;
uniform float u_Pouch;
uniform float u_NasolabialFolds;
uniform float u_WhiteTeeth;
uniform float u_BrightenEye;
uniform float u_Lipstick;
uniform float u_LipstickColorParam;
uniform float u_LipstickGlossParam;
uniform float u_LipstickBrightnessParam;
uniform float u_Blush;
uniform float u_Neck;
uniform float u_Forehead;
varying vec2 v_texcoord0;

float Luma(vec3 c) {
  return dot(c, vec3(0.299, 0.587, 0.114));
}

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  vec4 mask = texture2D(MARLO_Tex1, v_texcoord0);
  vec3 c = frame.rgb;
  float eyes = min(mask.r, mask.b);
  float bags = mask.r - eyes;
  float mouth = mask.b - eyes;
  float smoothing = max(clamp(u_Pouch, 0.0, 1.0) * bags,
                        clamp(u_NasolabialFolds, 0.0, 1.0) * mask.g);
  if (smoothing > 0.0)
    c = mix(c, texture2D(MARLO_Tex5, v_texcoord0).rgb, smoothing);
  if (u_Neck > 0.0) {
    float w = clamp(u_Neck, 0.0, 1.0) * texture2D(MARLO_Tex6, v_texcoord0).r;
    if (w > 0.0)
      c = mix(c, texture2D(MARLO_Tex5, v_texcoord0).rgb, w);
  }
  if (u_Forehead > 0.0) {
    float w =
        clamp(u_Forehead, 0.0, 1.0) * texture2D(MARLO_Tex7, v_texcoord0).r;
    if (w > 0.0)
      c = mix(c, texture2D(MARLO_Tex5, v_texcoord0).rgb, w);
  }
  float eye = clamp(u_BrightenEye, 0.0, 1.0) * eyes;
  if (eye > 0.0)
    c = mix(c, 1.0 - (1.0 - c) * (1.0 - c), 0.5 * eye);
  // Teeth: light, unsaturated pixels of the mouth.
  float spread = max(c.r, max(c.g, c.b)) - min(c.r, min(c.g, c.b));
  float teeth = smoothstep(0.35, 0.6, Luma(c)) * (1.0 - smoothstep(0.1, 0.3, spread));
  float white = clamp(u_WhiteTeeth, 0.0, 1.0) * mouth * teeth;
  if (white > 0.0) {
    vec3 curve = vec3(texture2D(MARLO_Tex2, vec2(c.r, 0.5)).r,
                      texture2D(MARLO_Tex2, vec2(c.g, 0.5)).g,
                      texture2D(MARLO_Tex2, vec2(c.b, 0.5)).b);
    c = mix(c, curve, white);
  }
  float lips = clamp(u_Lipstick, 0.0, 1.0) * mouth * (1.0 - teeth);
  if (lips > 0.0) {
    vec3 tint = texture2D(MARLO_Tex3,
                          vec2(clamp(u_LipstickColorParam, 0.0, 1.0), 0.5))
                    .rgb;
    float l = Luma(c);
    vec3 coloured = tint * (0.6 + 0.8 * l) *
                    (1.0 + 0.5 * clamp(u_LipstickBrightnessParam, -1.0, 1.0));
    coloured += clamp(u_LipstickGlossParam, 0.0, 1.0) * pow(l, 4.0);
    c = mix(c, clamp(coloured, 0.0, 1.0), lips);
  }
  float blush = clamp(u_Blush, 0.0, 1.0) * mask.g;
  if (blush > 0.0)
    c = mix(c, c * vec3(1.0, 0.78, 0.8), 0.5 * blush);
  gl_FragColor = vec4(c, frame.a);
}
