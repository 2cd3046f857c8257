// The Exif module on crafted segments in both byte orders: reading the orientation, the size and
// orientation patches, the thumbnail rewritten or removed, and hostile structures (offsets past
// the end, loops between directories, overflowing counts and lengths) left alone without any
// read or write outside the payload.
#include "exif.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "jpegbytes.h"

namespace {

using Bytes = std::vector<uint8_t>;

using pixtest::ExifPayload;

// The shared builder's payload of a 1000 x 750 picture: the orientation given, a thumbnail
// (with data after it, and an orientation of its own) when one is given.
ExifPayload segment(bool be, unsigned orientation, const Bytes &thumbnail = {}, size_t trailing = 0,
                    unsigned thumb_orientation = 0) {
  pixtest::ExifSpec spec(be, static_cast<int>(orientation), 1000, 750,
                         std::string(thumbnail.begin(), thumbnail.end()));
  spec.trailing = trailing;
  spec.thumb_orientation = thumb_orientation;
  return pixtest::build_exif(spec);
}

const Bytes kThumb = {0xFF, 0xD8, 1, 2, 3, 4, 5, 6, 0xFF, 0xD9};

// Reads through a buffer of exactly the payload's size, so that the address sanitizer sees any
// read past its end.
int orientation_of(const Bytes &payload) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + (payload.empty() ? 1 : 0)]);
  if (!payload.empty()) std::memcpy(exact.get(), payload.data(), payload.size());
  return exif_orientation(exact.get(), payload.size());
}

// A rewrite that replaces the thumbnail with fixed bytes and records what it was given.
struct FakeRewrite {
  Bytes result;
  bool ok = true;
  int calls = 0;
  Bytes given;
  ExifThumbnailRewrite fn() {
    return [this](const uint8_t *jpeg, size_t length, std::vector<uint8_t> *out) {
      calls++;
      given.assign(jpeg, jpeg + length);
      *out = result;
      return ok;
    };
  }
};

TEST(ExifOrientation, ReadInBothByteOrdersAndOnlyFromAShortInIfd0) {
  for (bool be : {false, true}) {
    for (unsigned o : {1u, 6u, 8u, 0u, 9u, 0xFFFFu})
      EXPECT_EQ(orientation_of(segment(be, o).bytes), static_cast<int>(o)) << be;
    ExifPayload no_tag = segment(be, 6);
    no_tag.set16(10, 0x0113);
    EXPECT_EQ(orientation_of(no_tag.bytes), -1);
    ExifPayload as_long = segment(be, 6);
    as_long.set16(12, 4);
    EXPECT_EQ(orientation_of(as_long.bytes), -1);
    ExifPayload two = segment(be, 6);
    two.set32(14, 2);  // count 2
    EXPECT_EQ(orientation_of(two.bytes), -1);
  }
  // Not Exif, too short, unknown byte order, not 42.
  Bytes le = segment(false, 6).bytes;
  Bytes not_exif = le;
  not_exif[3] = 'F';
  Bytes odd_order = le;
  odd_order[6] = 'M';
  Bytes not_42 = le;
  not_42[8] = 43;
  for (const Bytes &b : {Bytes{}, Bytes(le.begin(), le.begin() + 17), not_exif, odd_order, not_42})
    EXPECT_EQ(orientation_of(b), -1);
}

TEST(ExifUpdate, SizesAndOrientationPatchedInPlace) {
  for (bool be : {false, true}) {
    ExifPayload s = segment(be, 6);
    ExifUpdate u;
    u.set_size = true;
    u.width = 750;
    u.height = 1000;
    u.set_upright = true;
    Bytes payload = s.bytes;
    ASSERT_TRUE(exif_apply_update(&payload, u));
    ASSERT_EQ(payload.size(), s.bytes.size());
    ExifPayload after = s;
    after.bytes = payload;
    EXPECT_EQ(after.get16(8 + 2 + 8), 1u);  // Orientation
    for (size_t entry : {s.sub_ifd + 2, s.sub_ifd + 14}) {
      EXPECT_EQ(after.get16(entry + 2), 4u);  // LONG
      EXPECT_EQ(after.get32(entry + 4), 1u);
    }
    EXPECT_EQ(after.get32(s.sub_ifd + 2 + 8), 750u);
    EXPECT_EQ(after.get32(s.sub_ifd + 14 + 8), 1000u);
    // Nothing else moved.
    Bytes expected = s.bytes;
    std::memcpy(&expected[6 + 18], &payload[6 + 18], 2);
    std::memcpy(&expected[6 + s.sub_ifd + 2], &payload[6 + s.sub_ifd + 2], 24);
    EXPECT_EQ(payload, expected);

    // Only what is asked: orientation alone leaves the sizes; upright already, no change.
    payload = s.bytes;
    ExifUpdate upright;
    upright.set_upright = true;
    ASSERT_TRUE(exif_apply_update(&payload, upright));
    EXPECT_EQ(std::memcmp(&payload[6 + s.sub_ifd], &s.bytes[6 + s.sub_ifd], 26), 0);
    EXPECT_FALSE(exif_apply_update(&payload, upright));
  }
}

TEST(ExifUpdate, ThumbnailRewrittenInItsPlaceOrAfterTheData) {
  for (bool be : {false, true}) {
    struct Case {
      size_t new_size, trailing;
      bool moves;  // the new thumbnail goes after everything else
    };
    for (const Case c : {Case{6, 0, false}, Case{40, 0, false}, Case{6, 5, false},
                         Case{40, 5, true}, Case{10, 5, false}}) {
      ExifPayload s = segment(be, 6, kThumb, c.trailing);
      FakeRewrite rewrite;
      rewrite.result.assign(c.new_size, 0x5A);
      ExifUpdate u;
      u.thumbnail = rewrite.fn();
      Bytes payload = s.bytes;
      ASSERT_TRUE(exif_apply_update(&payload, u));
      EXPECT_EQ(rewrite.calls, 1);
      EXPECT_EQ(rewrite.given, kThumb);
      ExifPayload after = s;
      after.bytes = payload;
      EXPECT_EQ(after.thumbnail(), rewrite.result) << c.new_size << " " << c.trailing;
      EXPECT_EQ(after.get32(s.ifd0_link), s.ifd1);
      const uint32_t offset = after.get32(s.thumb_offset_entry + 8);
      EXPECT_EQ(offset, c.moves ? s.bytes.size() - 6 : s.thumb);
      // The bytes before the old thumbnail are unchanged, but for IFD1's two entries; data
      // after it is kept, and the old thumbnail's bytes do not stay behind.
      EXPECT_EQ(std::memcmp(payload.data(), s.bytes.data(), 6 + s.thumb_offset_entry), 0);
      if (c.trailing > 0) {
        EXPECT_EQ(Bytes(payload.begin() + 6 + s.thumb + kThumb.size(),
                        payload.begin() + 6 + s.thumb + kThumb.size() + c.trailing),
                  Bytes(c.trailing, 0xAB));
        if (c.moves || c.new_size < kThumb.size()) {
          EXPECT_EQ(payload[6 + s.thumb + 9], 0);
        }
      } else {
        EXPECT_EQ(payload.size(), 6 + s.thumb + c.new_size);
      }
    }
  }
}

// The thumbnail's own Orientation (IFD1) becomes 1 only when the thumbnail was turned upright
// with the picture: not for a plain transform, not when the thumbnail was removed.
TEST(ExifUpdate, ThumbnailOrientationFollowsTheTurnedThumbnail) {
  for (bool be : {false, true}) {
    struct Case {
      bool upright, rewritten;
      unsigned ifd1_orientation;
    };
    for (const Case c : {Case{true, true, 1}, Case{false, true, 6}, Case{true, false, 6}}) {
      ExifPayload s = segment(be, 6, kThumb, 0, 6);
      FakeRewrite rewrite;
      rewrite.result = kThumb;
      rewrite.ok = c.rewritten;
      ExifUpdate u;
      u.set_upright = c.upright;
      u.thumbnail = rewrite.fn();
      Bytes payload = s.bytes;
      ASSERT_TRUE(exif_apply_update(&payload, u));
      ExifPayload after = s;
      after.bytes = payload;
      EXPECT_EQ(after.get16(s.ifd1 + 2 + 8), c.ifd1_orientation) << c.upright << c.rewritten;
      EXPECT_EQ(after.get32(s.ifd0_link), c.rewritten ? s.ifd1 : 0u);
    }
  }
}

// The XMP packet's TIFF Orientation, in attribute or element form and under the prefix the
// packet binds, is set to 1 in place; what only looks like it is left alone.
TEST(Xmp, OrientationSetUprightInPlace) {
  const std::string id("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string ns = "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"";
  struct Case {
    std::string packet, expected;
  };
  const Case cases[] = {
      {"<rdf:Description " + ns + " tiff:Orientation=\"6\"/>",
       "<rdf:Description " + ns + " tiff:Orientation=\"1\"/>"},
      {"<rdf:Description " + ns + "\n tiff:Orientation = ' 8 ' tiff:Make=\"x\"/>",
       "<rdf:Description " + ns + "\n tiff:Orientation = ' 1 ' tiff:Make=\"x\"/>"},
      {"<d " + ns + "><tiff:Orientation>3</tiff:Orientation></d>",
       "<d " + ns + "><tiff:Orientation>1</tiff:Orientation></d>"},
      {"<d xmlns:t = \"http://ns.adobe.com/tiff/1.0/\" t:Orientation=\"5\" "
       "tiff:Orientation=\"5\"/>",
       "<d xmlns:t = \"http://ns.adobe.com/tiff/1.0/\" t:Orientation=\"1\" "
       "tiff:Orientation=\"5\"/>"},
      // Two descriptions, both set.
      {"<a " + ns + " tiff:Orientation=\"2\"/><b tiff:Orientation=\"7\"/>",
       "<a " + ns + " tiff:Orientation=\"1\"/><b tiff:Orientation=\"1\"/>"},
      // Not the tag: a longer name, another prefix, a value of two digits, a cut packet.
      {"<d " + ns + " tiff:OrientationX=\"6\" xtiff:Orientation=\"6\" tiff:Orientation=\"16\"/>",
       ""},
      {"<d " + ns + " tiff:Orientation=\"6", ""},
      {"<d " + ns + " tiff:Orientation", ""},
  };
  for (const Case &c : cases) {
    const std::string in = id + c.packet;
    // An exact-size copy, so that the address sanitizer sees any access past the packet.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size()]);
    std::memcpy(exact.get(), in.data(), in.size());
    const bool changed = xmp_set_upright(exact.get(), in.size());
    const std::string expected = c.expected.empty() ? in : id + c.expected;
    EXPECT_EQ(changed, !c.expected.empty()) << c.packet;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(exact.get()), in.size()), expected);
  }
  // Not an XMP packet: untouched.
  std::string other = "http://ns.adobe.com/xap/1.0/ tiff:Orientation=\"6\"";
  EXPECT_FALSE(xmp_set_upright(reinterpret_cast<uint8_t *>(other.data()), other.size()));
}

// The container directory of a phone HDR photo: its items' lengths follow the pictures, or
// the directory goes when they cannot.
TEST(Xmp, ContainerLengthsRewrittenOrTheDirectoryRemoved) {
  const std::string id("http://ns.adobe.com/xap/1.0/\0", 29);
  const std::string head =
      "<rdf:Description xmlns:Container=\"http://ns.google.com/photos/1.0/container/\" "
      "xmlns:I=\"http://ns.google.com/photos/1.0/container/item/\" a=\"b\">";
  auto dir = [](const std::string &second, const std::string &third) {
    return "<Container:Directory><rdf:Seq><rdf:li><Container:Item I:Semantic=\"Primary\"/></rdf:li>"
           "<rdf:li><Container:Item I:Semantic=\"GainMap\" " +
           second + "/></rdf:li>" + third + "</rdf:Seq></Container:Directory>";
  };
  auto bytes = [&](const std::string &s) {
    const std::string all = id + s;
    return Bytes(all.begin(), all.end());
  };
  const std::string tail = "</rdf:Description>";
  const std::string third = "<rdf:li><Container:Item I:Length = '7' I:Padding=\"3\"/></rdf:li>";
  // Two items with a length, under the packet's own prefix; the padding becomes 0.
  Bytes p = bytes(head + dir("I:Length=\"12345\"", third) + tail);
  ASSERT_TRUE(xmp_set_container_lengths(&p, {987654, 20}));
  EXPECT_EQ(p, bytes(head +
                     dir("I:Length=\"987654\"",
                         "<rdf:li><Container:Item I:Length = '20' I:Padding=\"0\"/></rdf:li>") +
                     tail));
  // Not as many lengths as items, a length in another namespace's prefix, none at all: nothing
  // changes.
  for (const std::string &packet : {head + dir("I:Length=\"12345\"", third) + tail,
                                    head + dir("X:Length=\"5\"", "") + tail, head + tail}) {
    Bytes q = bytes(packet);
    EXPECT_FALSE(xmp_set_container_lengths(&q, {1})) << packet;
    EXPECT_EQ(q, bytes(packet));
  }
  // Removed whole, with its closing tag or as an empty element.
  p = bytes(head + dir("I:Length=\"1\"", third) + tail);
  ASSERT_TRUE(xmp_remove_container(&p));
  EXPECT_EQ(p, bytes(head + tail));
  p = bytes(head + "<Container:Directory/>" + tail);
  ASSERT_TRUE(xmp_remove_container(&p));
  EXPECT_EQ(p, bytes(head + tail));
  for (const std::string &packet : {head + tail, head + "<Container:DirectoryX/>" + tail,
                                    head + "<Container:Directory><rdf:Seq>"}) {
    Bytes q = bytes(packet);
    EXPECT_FALSE(xmp_remove_container(&q)) << packet;
    EXPECT_EQ(q, bytes(packet));
  }
}

TEST(ExifUpdate, ThumbnailRemovedWhereItCannotBeRewritten) {
  for (bool be : {false, true}) {
    // The rewrite refused: IFD1 unlinked; a thumbnail that ended the segment is cut off.
    ExifPayload s = segment(be, 6, kThumb);
    FakeRewrite refuse;
    refuse.ok = false;
    ExifUpdate u;
    u.thumbnail = refuse.fn();
    Bytes payload = s.bytes;
    ASSERT_TRUE(exif_apply_update(&payload, u));
    ExifPayload after = s;
    after.bytes = payload;
    EXPECT_EQ(after.get32(s.ifd0_link), 0u);
    EXPECT_EQ(payload.size(), 6 + s.thumb);

    // Grown past what a segment can carry, at the end or after trailing data.
    for (size_t trailing : {size_t{0}, size_t{7}}) {
      ExifPayload big = segment(be, 6, kThumb, trailing);
      FakeRewrite grow;
      grow.result.assign(kMaxSegmentPayload - big.thumb, 0x11);
      ExifUpdate g;
      g.thumbnail = grow.fn();
      payload = big.bytes;
      ASSERT_TRUE(exif_apply_update(&payload, g));
      ExifPayload grown = big;
      grown.bytes = payload;
      EXPECT_EQ(grown.get32(big.ifd0_link), 0u) << trailing;
      EXPECT_LE(payload.size(), kMaxSegmentPayload);
    }

    // Not where its offsets say: past the end, overlapping IFD1 or the header, lengths that
    // overflow; an IFD1 that is past the end or is IFD0 itself (no thumbnail entries).
    struct Tweak {
      size_t pos;
      uint32_t value;
    };
    const size_t off = s.thumb_offset_entry + 8, len = s.thumb_offset_entry + 20;
    const uint32_t end = static_cast<uint32_t>(s.bytes.size() - 6);
    for (const Tweak t :
         {Tweak{off, end}, Tweak{len, 11}, Tweak{len, 0xFFFFFFFF}, Tweak{off, 0xFFFFFFF8},
          Tweak{off, static_cast<uint32_t>(s.ifd1)}, Tweak{off, 2}, Tweak{len, 0},
          Tweak{s.ifd0_link, end}, Tweak{s.ifd0_link, 0x10000 + static_cast<uint32_t>(s.ifd1)},
          Tweak{s.ifd0_link, 8}}) {
      ExifPayload h = segment(be, 6, kThumb);
      h.set32(t.pos, t.value);
      FakeRewrite never;
      ExifUpdate r;
      r.thumbnail = never.fn();
      payload = h.bytes;
      ASSERT_TRUE(exif_apply_update(&payload, r)) << t.pos << " " << t.value;
      EXPECT_EQ(never.calls, 0);
      ExifPayload removed = h;
      removed.bytes = payload;
      EXPECT_EQ(removed.get32(h.ifd0_link), 0u);
      EXPECT_EQ(payload.size(), h.bytes.size());
    }
  }
}

// Structures that fail a check are left exactly as they are, whatever is asked; every case is
// run on a payload cut at every length too, in a buffer of exactly that size.
TEST(ExifUpdate, HostileStructuresAreLeftAloneAndNeverReadOutOfBounds) {
  for (bool be : {false, true}) {
    struct Tweak {
      size_t pos;
      uint32_t value;
      bool wide;
    };
    const ExifPayload base = segment(be, 6, kThumb, 3);
    const uint32_t end = static_cast<uint32_t>(base.bytes.size() - 6);
    const std::vector<std::vector<Tweak>> hostile = {
        {},
        {{4, end, true}},                                    // IFD0 past the end
        {{4, end - 1, true}},                                // IFD0 count cut off
        {{4, 0x10008, true}},                                // IFD0 beyond 16 bits
        {{8, 0xFFFF, false}},                                // IFD0 count overflowing
        {{8 + 14 + 8, end, true}},                           // sub-IFD past the end
        {{8 + 14 + 8, 8, true}},                             // sub-IFD is IFD0
        {{base.ifd0_link, 8, true}},                         // IFD1 is IFD0
        {{base.sub_ifd, 0xFFFF, false}},                     // sub-IFD count overflowing
        {{base.ifd1, 0xFFFF, false}},                        // IFD1 count overflowing
        {{base.thumb_offset_entry + 20, 0xFFFFFFF0, true}},  // thumbnail length past the end
    };
    for (const auto &tweaks : hostile) {
      ExifPayload s = base;
      for (const Tweak &t : tweaks) t.wide ? s.set32(t.pos, t.value) : s.set16(t.pos, t.value);
      for (size_t cut = 0; cut <= s.bytes.size(); cut++) {
        const Bytes original(s.bytes.begin(), s.bytes.begin() + cut);
        orientation_of(original);
        FakeRewrite rewrite;
        rewrite.result = {0xFF, 0xD8, 0xFF, 0xD9};
        ExifUpdate u;
        u.set_size = u.set_upright = true;
        u.width = u.height = 77;
        u.thumbnail = rewrite.fn();
        Bytes payload = original;
        payload.shrink_to_fit();
        exif_apply_update(&payload, u);
        EXPECT_LE(payload.size(), kMaxSegmentPayload);
        // Whatever changed, the header and the bytes before IFD0 stay.
        if (cut >= 14) {
          EXPECT_EQ(std::memcmp(payload.data(), original.data(), 14), 0);
        } else {
          EXPECT_EQ(payload, original) << cut;
        }
      }
    }
    // A sub-IFD pointer into the void: the sizes are left alone.
    ExifPayload s = base;
    s.set32(8 + 14 + 8, end);
    Bytes payload = s.bytes;
    ExifUpdate sizes;
    sizes.set_size = true;
    sizes.width = 5;
    EXPECT_FALSE(exif_apply_update(&payload, sizes));
    EXPECT_EQ(payload, s.bytes);
  }
}

}  // namespace
