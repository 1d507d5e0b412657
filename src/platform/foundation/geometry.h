// The platform's geometry records (points and sizes in doubles).
#ifndef PLATFORM_FOUNDATION_GEOMETRY_H_
#define PLATFORM_FOUNDATION_GEOMETRY_H_

namespace platform {

struct CGPoint {
  double x = 0;
  double y = 0;
};

struct CGSize {
  double width = 0;
  double height = 0;
};

struct CGRect {
  double x = 0, y = 0, width = 0, height = 0;
  double midX() const { return x + width / 2; }
  double midY() const { return y + height / 2; }
};

}  // namespace platform

#endif  // PLATFORM_FOUNDATION_GEOMETRY_H_
