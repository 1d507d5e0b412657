// Coloured lenses: the lens artwork (MARLO_Tex1, premultiplied, drawn on the
// eyes) put over the frame underneath (MARLO_Tex0) by u_alpha. With a mask
// (u_use_mask 1), only inside the softened eye mask (MARLO_Tex2) and where
// the frame is as dark as an iris: full below mask_color_begin, fading out
// up to mask_color_end (luminance, 0..1).
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform float u_alpha;
uniform float u_use_mask;
uniform float mask_color_begin;
uniform float mask_color_end;
varying vec2 v_texcoord0;

void main() {
  vec4 under = texture2D(MARLO_Tex0, v_texcoord0);
  vec4 lens = texture2D(MARLO_Tex1, v_texcoord0);
  float weight = u_alpha;
  if (u_use_mask > 0.5) {
    float mask = texture2D(MARLO_Tex2, v_texcoord0).r;
    float lum = dot(under.rgb, vec3(0.299, 0.587, 0.114));
    float span = max(mask_color_end - mask_color_begin, 1.0 / 255.0);
    float iris = clamp((mask_color_end - lum) / span, 0.0, 1.0);
    weight *= mask * iris;
  }
  vec4 over = lens + under * (1.0 - lens.a);
  gl_FragColor = mix(under, over, weight);
}
