// The XMP orientation edit of the metadata writer: both forms of tiff:Orientation set to 1 in
// place, the packet's length kept, and nothing else touched.
#include <gtest/gtest.h>

#include <string>

#include "wrmeta.h"

namespace {

TEST(XmpSetUpright, BothFormsAreSetToOneInPlace) {
  struct Case {
    std::string packet, want;
    bool changed;
  };
  const Case cases[] = {
      {R"(<rdf:Description tiff:Orientation="6" tiff:Make="x"/>)",
       R"(<rdf:Description tiff:Orientation="1" tiff:Make="x"/>)", true},
      {"<d tiff:Orientation = '8'/>", "<d tiff:Orientation = '1'/>", true},
      {"<tiff:Orientation>3</tiff:Orientation>", "<tiff:Orientation>1</tiff:Orientation>", true},
      // Both forms in one packet, as some writers leave them.
      {R"(<d tiff:Orientation="6"><tiff:Orientation>6</tiff:Orientation></d>)",
       R"(<d tiff:Orientation="1"><tiff:Orientation>1</tiff:Orientation></d>)", true},
      // Not a one-digit value, another name, or cut short: left alone.
      {R"(<d tiff:Orientation="12"/>)", R"(<d tiff:Orientation="12"/>)", false},
      {R"(<d exif:Orientation="6"/>)", R"(<d exif:Orientation="6"/>)", false},
      {R"(<d tiff:Orientation="6)", R"(<d tiff:Orientation="6)", false},
      {"tiff:Orientation", "tiff:Orientation", false},
  };
  for (const Case &c : cases) {
    std::string packet = c.packet;
    EXPECT_EQ(xmp_set_upright(&packet[0], packet.size()), c.changed) << c.packet;
    EXPECT_EQ(packet, c.want);
  }
}

}  // namespace
