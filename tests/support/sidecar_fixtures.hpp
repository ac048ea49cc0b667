// XMP sidecars in the shapes photo catalogs write them (darktable, digiKam, Lightroom), and their
// properties as Exiv2 reads them, for comparing two sidecars independently of their layout.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace sharpsift::test {

// darktable 4: NAME.EXT.xmp, attributes, an edit history (a Seq of structs), an empty mask history,
// two stars, a colour label, keywords and a title.
std::string darktable_sidecar();
// digiKam 8: NAME.EXT.xmp with the digiKam namespace (tags, colour and pick labels), the Microsoft
// Photo and Adobe namespaces, elements rather than attributes, no stars.
std::string digikam_sidecar();
// Lightroom Classic: NAME.xmp in a packet wrapper, a crs: block (tone curve, a look struct), a
// colour label, no rating, and a namespace no catalog knows.
std::string lightroom_sidecar();

struct NamedSidecar {
    std::string program;
    std::string contents;
};
std::vector<NamedSidecar> catalog_sidecars();

// Every property (Exiv2's key, e.g. "Xmp.darktable.history[1]/darktable:operation") to its type and
// value. Throws std::runtime_error when Exiv2 can't read the packet.
using XmpProperties = std::map<std::string, std::pair<std::string, std::string>>;
XmpProperties xmp_properties(const std::string& packet);

}  // namespace sharpsift::test
