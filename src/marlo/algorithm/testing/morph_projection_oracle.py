"""numpy model of the under-eye morph's geometry, for morph3d_component_test.

Reads lines from the file named by the first argument and prints one line
of results per input line:
  plane ax ay az bx by bz nx ny nz x y z
      the point seen from a, put on the plane through b with normal n, and
      moved off the plane along n by -(n.(p - b)) / (n.(a - p)) (the depth
      the projection keeps): x y z
  pose yaw pitch roll x y z
      the face-square point turned about its centre (0.5, 0.5, 0) by roll
      about z and by -clip(yaw, +-12 degrees) about y (pitch ignored), then
      seen from (0.5, 0.5, 4) onto z = 0: x y z
"""
import sys

import numpy as np

MAX_YAW = 0.20943952


def plane(a, b, n, p):
    t = n.dot(b - a) / n.dot(p - a)
    on_plane = a + t * (p - a)
    return on_plane - n * (n.dot(p - b) / n.dot(a - p))


def rot_y(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, 0, s, 0], [0, 1, 0, 0], [-s, 0, c, 0], [0, 0, 0, 1]])


def rot_z(t):
    c, s = np.cos(t), np.sin(t)
    return np.array([[c, -s, 0, 0], [s, c, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]])


def translate(x, y, z):
    m = np.eye(4)
    m[:3, 3] = (x, y, z)
    return m


def pose(yaw, roll, p):
    yaw = -np.clip(yaw, -MAX_YAW, MAX_YAW)
    m = translate(0.5, 0.5, 0) @ rot_z(roll) @ rot_y(yaw) @ translate(-0.5, -0.5, 0)
    q = m @ np.append(p, 1.0)
    eye = np.array([0.5, 0.5, 4.0])
    return plane(eye, np.array([0.5, 0.5, 0.0]), np.array([0.0, 0.0, 1.0]), q[:3])


def main():
    out = []
    with open(sys.argv[1]) as f:
        for line in f:
            w = line.split()
            if not w:
                continue
            v = np.array([float(x) for x in w[1:]], dtype=np.float64)
            if w[0] == "plane":
                r = plane(v[0:3], v[3:6], v[6:9], v[9:12])
            else:
                r = pose(v[0], v[2], v[3:6])
            out.append(" ".join("%.9g" % x for x in r))
    print("\n".join(out))


main()
