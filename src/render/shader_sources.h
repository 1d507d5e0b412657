// GLSL ES 1.00 sources of the program table (render-internal).
#ifndef RENDER_SHADER_SOURCES_H_
#define RENDER_SHADER_SOURCES_H_

namespace avcore {
namespace shaders {

// Vertex stages.
extern const char kVsQuad[];
extern const char kVsTransform[];
extern const char kVsParticle[];
// The one vertex stage that writes texCoord2, so every kFsMer stage has to be linked with it.
extern const char kVsMerge[];
extern const char kVsBlur[];
extern const char kVsRgbToY[];
// Writes tc0 to tc3 for kFsRgbToU and kFsRgbToV, while kVsRgbToUv2 writes only tc0 and tc1, for
// kFsRgbToUv.
extern const char kVsRgbToUv4[];
extern const char kVsRgbToUv2[];
// Must be drawn as GL_POINTS: it sets gl_PointSize, and kFsSakura reads gl_PointCoord.
extern const char kVsSakura[];

// Fragment stages.
extern const char kFsCopyHigh[];
extern const char kFsCopyMedium[];
extern const char kFsSwapRb[];
extern const char kFsBgra[];
extern const char kFsAlpha[];
extern const char kFsParticle[];
extern const char kFsSakura[];
extern const char kFsI420[];
extern const char kFsJ420[];
extern const char kFsJ444[];
extern const char kFsI420sp[];
extern const char kFsJ420sp[];
// Takes U first, unlike kFsI420sp and kFsJ420sp; a wrong choice swaps red and blue tints.
extern const char kFsNv21Full[];
extern const char kFsI420Video[];
extern const char kFsNv12Video[];
extern const char kFsBlur[];
extern const char kFsBeauty[];
extern const char kFsBeautyLite[];
extern const char kFsMerScreen[];
extern const char kFsMerMinus[];
extern const char kFsMerDark[];
extern const char kFsMerAdd[];
extern const char kFsMerSimple[];
extern const char kFsRgbToY[];
extern const char kFsRgbToU[];
extern const char kFsRgbToV[];
extern const char kFsRgbToUv[];

}  // namespace shaders
}  // namespace avcore

#endif  // RENDER_SHADER_SOURCES_H_
