// The Exif block of a TIFF file's own tags: what a JPEG's Exif segment carries of a photo
// (IFD0's descriptive tags, the Exif and GPS IFDs) rebuilt from the TIFF file's structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Builds, in the file's byte order, a TIFF structure of IFD0's descriptive tags (make, model,
// orientation, dates, resolution, description, artist, copyright...) with the Exif and GPS
// IFDs that IFD0 links to, their values copied. Entries that link to further structures
// (an Exif IFD's interoperability IFD) are left out. Every offset and count is checked
// against the file first; false when the file holds none of these tags or IFD0 cannot be
// read (BigTIFF included, whose photos carry no Exif of this shape).
bool exif_from_tiff(const uint8_t *file, size_t size, std::vector<uint8_t> *exif);
