// The frame with the written strokes over it. The stroke texture holds
// premultiplied colour; renderMode 1 shows the strokes alone on black.
precision mediump float;
uniform sampler2D MARLO_Tex0;
uniform sampler2D MARLO_Tex1;
uniform int renderMode;
varying vec2 v_texcoord0;

void main() {
  vec4 stroke = texture2D(MARLO_Tex1, v_texcoord0);
  vec4 frame = texture2D(MARLO_Tex0, v_texcoord0);
  if (renderMode == 1)
    frame = vec4(0.0, 0.0, 0.0, 1.0);
  gl_FragColor = stroke + frame * (1.0 - stroke.a);
}
