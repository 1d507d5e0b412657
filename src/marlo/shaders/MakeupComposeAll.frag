// A layered makeup's whole artwork: the eye group (already composed), then
// eyebrow, then mouth, merged as in MakeupComposeEye.frag. MARLO_Tex0 is
// the mouth, or the first present of the others; MARLO_Tex1 the eyebrow and
// MARLO_Tex2 the eye group. An absent part has opacity 0.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform float mouth_alpha;
uniform float brow_alpha;
uniform float eye_alpha;
uniform int merge_type;
varying vec2 v_texcoord0;

vec4 Merge(vec4 below, vec4 layer) {
  if (merge_type == 1) {
    vec3 straight = layer.a > 0.0 ? layer.rgb / layer.a : vec3(1.0);
    vec3 below_rgb = below.a > 0.0 ? below.rgb / below.a : vec3(1.0);
    vec3 tint = mix(vec3(1.0), straight, layer.a);
    float a = layer.a + below.a * (1.0 - layer.a);
    vec3 product = mix(vec3(1.0), below_rgb, below.a) * tint;
    vec3 rgb = a > 0.0 ? (product - vec3(1.0 - a)) : vec3(0.0);
    return vec4(clamp(rgb, 0.0, 1.0), a);
  }
  return layer + below * (1.0 - layer.a);
}

void main() {
  vec4 c = vec4(0.0);
  if (eye_alpha > 0.0)
    c = texture2D(MARLO_Tex2, v_texcoord0) * eye_alpha;
  if (brow_alpha > 0.0)
    c = Merge(c, texture2D(MARLO_Tex1, v_texcoord0) * brow_alpha);
  if (mouth_alpha > 0.0)
    c = Merge(c, texture2D(MARLO_Tex0, v_texcoord0) * mouth_alpha);
  gl_FragColor = c;
}
