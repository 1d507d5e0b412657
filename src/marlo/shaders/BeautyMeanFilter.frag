// Skin buffing, second work pass: the local spread of the frame (unit 0)
// around its mean blur (unit 1), per channel, as (frame - mean)^2 scaled by
// 20 so that the small spread of skin texture survives 8-bit targets. The
// blend pass divides the scale out again.
#ifdef GL_FRAGMENT_PRECISION_HIGH
precision highp float;
#else
precision mediump float;
#endif
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
varying vec2 v_texcoord0;

void main() {
  vec3 d = texture2D(MARLO_Tex0, v_texcoord0).rgb -
           texture2D(MARLO_Tex1, v_texcoord0).rgb;
  gl_FragColor = vec4(clamp(d * d * 20.0, 0.0, 1.0), 1.0);
}
