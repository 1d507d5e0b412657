// The eye group of a layered makeup in one picture: eye shadow, then
// eyeliner, then eyelash (each premultiplied and scaled by its opacity; an
// absent one has opacity 0). MARLO_Tex0 is the shadow, or the first present
// of the others; MARLO_Tex1 the liner and MARLO_Tex2 the lash.
// merge_type 1 (the slot multiplies): the layers multiply into one colour
// over white, so that the face is multiplied once by their product;
// otherwise each is put over the ones below.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform float shadow_alpha;
uniform float liner_alpha;
uniform float lash_alpha;
uniform int merge_type;
varying vec2 v_texcoord0;

vec4 Merge(vec4 below, vec4 layer) {
  if (merge_type == 1) {
    vec3 straight = layer.a > 0.0 ? layer.rgb / layer.a : vec3(1.0);
    vec3 below_rgb = below.a > 0.0 ? below.rgb / below.a : vec3(1.0);
    vec3 tint = mix(vec3(1.0), straight, layer.a);
    float a = layer.a + below.a * (1.0 - layer.a);
    vec3 product = mix(vec3(1.0), below_rgb, below.a) * tint;
    // Back to premultiplied colour whose alpha gives the product over white.
    vec3 rgb = a > 0.0 ? (product - vec3(1.0 - a)) : vec3(0.0);
    return vec4(clamp(rgb, 0.0, 1.0), a);
  }
  return layer + below * (1.0 - layer.a);
}

void main() {
  vec4 c = texture2D(MARLO_Tex0, v_texcoord0) * shadow_alpha;
  if (liner_alpha > 0.0)
    c = Merge(c, texture2D(MARLO_Tex1, v_texcoord0) * liner_alpha);
  if (lash_alpha > 0.0)
    c = Merge(c, texture2D(MARLO_Tex2, v_texcoord0) * lash_alpha);
  gl_FragColor = c;
}
