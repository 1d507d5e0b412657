// Plain backdrop: the frame (unit 0) over the background (unit 2) through
// the matte (unit 1, 1 on the person). Below a background probability of
// 0.01 the frame passes as it is.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform float bg_prob;
uniform float isBackgroundFlipY;
varying vec2 v_texcoord0;

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  if (bg_prob < 0.01) {
    gl_FragColor = frame;
    return;
  }
  float a = texture2D(MARLO_Tex1, v_texcoord0).r;
  vec2 bc = v_texcoord0;
  if (isBackgroundFlipY > 0.5)
    bc.y = 1.0 - bc.y;
  vec3 back = texture2D(MARLO_Tex2, bc).rgb;
  gl_FragColor = vec4(mix(back, frame.rgb, a), 1.0);
}
