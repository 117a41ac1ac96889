// SPDX-License-Identifier: MIT
//
// One file seen through two mounts: an overlay shows each file of its upper
// and lower layers under an inode of its own, so that the overlay's file and
// the layer's file it shows are two faces of one file. These looks find the
// other faces of a file; they decide nothing. The decisions' tests put
// made-up faces behind these same declarations.

#ifndef VASTREL_OVERLAY_HPP
#define VASTREL_OVERLAY_HPP

#include "looks.hpp"

// Adds the file of a layer that o, a file of an overlay, shows (Step::face,
// all of its bytes): none where o is on no overlay, which costs no look
// at /proc. fd is o's descriptor, or -1 for a face found before or a file
// that a loop device shows.
Look layerFace(const Object &o, int fd, Links &list);

// Adds the file of each overlay here that shows o, a file of its upper or
// lower layer: none where o is in no layer of one; cannotTell where a
// layer cannot be reached, or a face cannot be checked.
Look overlayFaces(const Object &o, int fd, Links &list);

// The descriptor this run holds, until it ends, of a face found; -1 for any
// other object.
int faceDescriptor(const Object &o);

#endif
