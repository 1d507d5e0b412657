// Green or blue screen: the frame (unit 0) over the background (unit 2,
// the picture or the frame itself) through the matte (unit 1, 1 on the
// person). At the matte's soft edge the key colour's spill is held to the
// other channels. outputGrayMask shows the matte; background process type 1
// cuts the person out on a transparent background.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform sampler2D MARLO_Tex2;
uniform int enableBlue;
uniform int outputGrayMask;
uniform int backgroundProcessType;
uniform float isBackgroundFlipY;
varying vec2 v_texcoord0;

void main() {
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  float a = texture2D(MARLO_Tex1, v_texcoord0).r;
  if (outputGrayMask == 1) {
    gl_FragColor = vec4(vec3(a), 1.0);
    return;
  }
  vec3 c = frame.rgb;
  if (enableBlue == 1)
    c.b = min(c.b, max(c.r, c.g));
  else
    c.g = min(c.g, max(c.r, c.b));
  vec3 fg = mix(c, frame.rgb, a);
  if (backgroundProcessType == 1) {
    gl_FragColor = vec4(fg * a, a);
    return;
  }
  vec2 bc = v_texcoord0;
  if (isBackgroundFlipY > 0.5)
    bc.y = 1.0 - bc.y;
  vec3 back = texture2D(MARLO_Tex2, bc).rgb;
  gl_FragColor = vec4(mix(back, fg, a), 1.0);
}
