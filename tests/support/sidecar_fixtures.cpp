// Sidecars as darktable, digiKam and Lightroom write them, and their properties read with Exiv2.
#include "support/sidecar_fixtures.hpp"

#include <exiv2/exiv2.hpp>

#include <mutex>
#include <stdexcept>

namespace sharpsift::test {

// The history numbers its entries from 0 and history_end agrees with it: entries 0, 1 and 2 give
// an end of 3, so adding or removing an entry means changing both. The last entry alone has a
// non-empty multi_name and a multi_priority other than 0.
std::string darktable_sidecar() {
    // The literal opens directly with the XML declaration because XML allows nothing before it,
    // not even a line break.
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="XMP Core 4.4.0-Exiv2">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:exif="http://ns.adobe.com/exif/1.0/"
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:xmpMM="http://ns.adobe.com/xap/1.0/mm/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
    xmlns:lr="http://ns.adobe.com/lightroom/1.0/"
    xmlns:darktable="http://darktable.sf.net/"
   exif:DateTimeOriginal="2024:05:01 10:11:12"
   xmp:Rating="2"
   xmp:Label="Green"
   xmpMM:DerivedFrom="IMG_0042.CR2"
   darktable:import_timestamp="63850000000000000"
   darktable:change_timestamp="63850000123456789"
   darktable:xmp_version="5"
   darktable:raw_params="0"
   darktable:auto_presets_applied="1"
   darktable:history_end="3"
   darktable:iop_order_version="4"
   darktable:history_basic_hash="8b3b5e8f2d6cf1a1"
   darktable:history_current_hash="c2f0d6a3e1b94477">
   <darktable:masks_history>
    <rdf:Seq/>
   </darktable:masks_history>
   <darktable:history>
    <rdf:Seq>
     <rdf:li
      darktable:num="0"
      darktable:operation="exposure"
      darktable:enabled="1"
      darktable:modversion="6"
      darktable:params="0000000000000000cdcc4c3e0000803f0000a040"
      darktable:multi_name=""
      darktable:multi_priority="0"
      darktable:blendop_version="11"
      darktable:blendop_params="gz14eJxjYGBgYAFiCQYYOOHEgAZY0QVwAgBcZQIs"/>
     <rdf:li
      darktable:num="1"
      darktable:operation="filmicrgb"
      darktable:enabled="1"
      darktable:modversion="6"
      darktable:params="gz02eJxjYGBgYAFiBiBgYmBkQAUAAHUABQ=="
      darktable:multi_name=""
      darktable:multi_priority="0"
      darktable:blendop_version="11"
      darktable:blendop_params="gz14eJxjYGBgYAFiCQYYOOHEgAZY0QVwAgBcZQIs"/>
     <rdf:li
      darktable:num="2"
      darktable:operation="crop"
      darktable:enabled="1"
      darktable:modversion="1"
      darktable:params="9a99193e0000000066666e3f0000803f01000000"
      darktable:multi_name="tight"
      darktable:multi_priority="1"
      darktable:blendop_version="11"
      darktable:blendop_params="gz14eJxjYGBgYAFiCQYYOOHEgAZY0QVwAgBcZQIs"/>
    </rdf:Seq>
   </darktable:history>
   <dc:subject>
    <rdf:Bag>
     <rdf:li>holiday</rdf:li>
     <rdf:li>beach</rdf:li>
    </rdf:Bag>
   </dc:subject>
   <dc:title>
    <rdf:Alt>
     <rdf:li xml:lang="x-default">Low tide</rdf:li>
    </rdf:Alt>
   </dc:title>
   <lr:hierarchicalSubject>
    <rdf:Bag>
     <rdf:li>places|coast</rdf:li>
    </rdf:Bag>
   </lr:hierarchicalSubject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)";
}

// The same keywords stand here in two forms: TagsList and LastKeywordXMP hold whole paths such as
// Places/Harbour, while dc:subject holds just the last part, Harbour. An edit to one list has to
// be carried to the other two to keep them in step.
std::string digikam_sidecar() {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="XMP Core 4.4.0-Exiv2">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:digiKam="http://www.digikam.org/ns/1.0/"
    xmlns:MicrosoftPhoto="http://ns.microsoft.com/photo/1.0/"
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
    xmlns:dc="http://purl.org/dc/elements/1.1/"
   digiKam:ColorLabel="4"
   digiKam:PickLabel="2"
   xmp:CreatorTool="digiKam-8.2.0"
   tiff:Orientation="1"
   photoshop:Urgency="0">
   <digiKam:TagsList>
    <rdf:Seq>
     <rdf:li>People/Anna</rdf:li>
     <rdf:li>Places/Harbour</rdf:li>
    </rdf:Seq>
   </digiKam:TagsList>
   <digiKam:CaptionsAuthorNames>
    <rdf:Alt>
     <rdf:li xml:lang="x-default">Anna</rdf:li>
    </rdf:Alt>
   </digiKam:CaptionsAuthorNames>
   <MicrosoftPhoto:LastKeywordXMP>
    <rdf:Bag>
     <rdf:li>People/Anna</rdf:li>
     <rdf:li>Places/Harbour</rdf:li>
    </rdf:Bag>
   </MicrosoftPhoto:LastKeywordXMP>
   <dc:subject>
    <rdf:Bag>
     <rdf:li>Anna</rdf:li>
     <rdf:li>Harbour</rdf:li>
    </rdf:Bag>
   </dc:subject>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
)";
}

// Several values are text that a trip through a number or a date could alter: the serial number
// starts with a zero, +0.35 carries a plus sign, 28/10 is an unreduced fraction, and CreateDate
// has hundredths but no time zone while ModifyDate has a zone but no fraction. crs:Look nests a
// second rdf:Description, with a language alternative inside it.
std::string lightroom_sidecar() {
    // Two adjacent literals are joined at compile time. The first is an ordinary one because the
    // byte order mark is written as escapes, which a raw string would keep as backslashes and
    // letters. Unlike the other two sidecars, the text ends without a line break.
    return "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n" R"(<x:xmpmeta xmlns:x="adobe:ns:meta/" x:xmptk="Adobe XMP Core 7.0-c000 1.000000, 0000/00/00-00:00:00        ">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
    xmlns:xmp="http://ns.adobe.com/xap/1.0/"
    xmlns:tiff="http://ns.adobe.com/tiff/1.0/"
    xmlns:exif="http://ns.adobe.com/exif/1.0/"
    xmlns:aux="http://ns.adobe.com/exif/1.0/aux/"
    xmlns:photoshop="http://ns.adobe.com/photoshop/1.0/"
    xmlns:xmpMM="http://ns.adobe.com/xap/1.0/mm/"
    xmlns:crs="http://ns.adobe.com/camera-raw-settings/1.0/"
    xmlns:acme="http://example.com/acme/culling/2.1/"
   xmp:ModifyDate="2024-05-01T10:11:12+02:00"
   xmp:CreateDate="2024-05-01T10:11:12.34"
   xmp:Label="Yellow"
   tiff:Make="Canon"
   tiff:Model="Canon EOS R6"
   exif:ExposureTime="1/250"
   exif:FNumber="28/10"
   aux:SerialNumber="012345678901"
   photoshop:DateCreated="2024-05-01T10:11:12.34"
   xmpMM:DocumentID="xmp.did:8f3a2c1e-1111-4e2b-9d1f-0a1b2c3d4e5f"
   crs:Version="15.0"
   crs:ProcessVersion="11.0"
   crs:WhiteBalance="As Shot"
   crs:Temperature="5200"
   crs:Exposure2012="+0.35"
   crs:Contrast2012="+12"
   crs:Highlights2012="-40"
   crs:HasSettings="True"
   crs:HasCrop="False"
   crs:ToneCurveName2012="Linear"
   crs:CameraProfile="Adobe Standard"
   acme:Score="42"
   acme:Reviewer="night shift">
   <crs:ToneCurvePV2012>
    <rdf:Seq>
     <rdf:li>0, 0</rdf:li>
     <rdf:li>128, 140</rdf:li>
     <rdf:li>255, 255</rdf:li>
    </rdf:Seq>
   </crs:ToneCurvePV2012>
   <crs:Look>
    <rdf:Description
     crs:Name="Adobe Color"
     crs:Amount="1"
     crs:UUID="B952C231111CD8E0ECCF14B86BAA7077">
     <crs:Group>
      <rdf:Alt>
       <rdf:li xml:lang="x-default">Profiles</rdf:li>
      </rdf:Alt>
     </crs:Group>
    </rdf:Description>
   </crs:Look>
   <acme:Notes>
    <rdf:Bag>
     <rdf:li>eyes closed?</rdf:li>
     <rdf:li>check focus</rdf:li>
    </rdf:Bag>
   </acme:Notes>
  </rdf:Description>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)";
}

// Builds new strings on each call, so a test may alter its copies without touching another's.
std::vector<NamedSidecar> catalog_sidecars() {
    return {{"darktable", darktable_sidecar()}, {"digiKam", digikam_sidecar()}, {"Lightroom", lightroom_sidecar()}};
}

// Flattens the packet into a map sorted by key, so the order of properties in the document drops
// out of a comparison. Positions in an array of structs still count, since the index is part of
// the key.
XmpProperties xmp_properties(const std::string& packet) {
    // Exiv2's XMP parser keeps global state; the tests read from one thread, but keep it safe.
    static std::mutex mutex;
    // Held until the function returns, so it covers the set-up, the decoding and the reading of
    // values.
    std::lock_guard lock(mutex);
    static const bool initialized = Exiv2::XmpParser::initialize();
    (void)initialized;
    Exiv2::XmpData data;
    // Decode reports failure by a non-zero code, which becomes an exception here so that a caller
    // can't mistake a broken packet for one without properties.
    if (Exiv2::XmpParser::decode(data, packet) != 0) throw std::runtime_error("Exiv2 can't read the packet");
    XmpProperties properties;
    // The type goes in beside the text, so a Bag rewritten as a Seq with the same items counts as
    // a difference. Should a key occur twice, the later one replaces the earlier.
    for (const auto& datum : data) properties[datum.key()] = {datum.typeName(), datum.toString()};
    return properties;
}

}  // namespace sharpsift::test
