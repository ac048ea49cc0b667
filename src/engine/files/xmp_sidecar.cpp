// XMP sidecars: reading a packet's decision and applying a mark, through Exiv2 under one lock.
#include "engine/files/xmp_sidecar.hpp"

#include <exiv2/exiv2.hpp>

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace sharpsift {

namespace {

constexpr const char* DIGIKAM_NAMESPACE = "http://www.digikam.org/ns/1.0/";
constexpr const char* XMP_NAMESPACE = "http://ns.adobe.com/xap/1.0/";
constexpr const char* RATING_KEY = "Xmp.xmp.Rating";
constexpr const char* LABEL_KEY = "Xmp.xmp.Label";
constexpr const char* PICK_LABEL_KEY = "Xmp.digiKam.PickLabel";
constexpr const char* XML_DECLARATION = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// Exiv2's global state: the XMP toolkit, the namespace registry (which decode() adds to), the
// log handler. Held by every function below that calls Exiv2.
std::mutex exiv2_mutex;
std::string last_exiv2_message;  // what Exiv2 last logged, for the error line

void keep_exiv2_message(int, const char* message) {
    last_exiv2_message = message ? message : "";
    while (!last_exiv2_message.empty() && (last_exiv2_message.back() == '\n' || last_exiv2_message.back() == ' ')) {
        last_exiv2_message.pop_back();
    }
}

// With exiv2_mutex held.
void initialize_exiv2() {
    static bool initialized = false;
    if (initialized) return;
    Exiv2::XmpParser::initialize();
    // Exiv2 would print its warnings on standard error; they become this unit's error lines.
    Exiv2::LogMsg::setHandler(keep_exiv2_message);
    Exiv2::LogMsg::setLevel(Exiv2::LogMsg::warn);
    if (Exiv2::XmpProperties::prefix(DIGIKAM_NAMESPACE).empty()) {
        Exiv2::XmpProperties::registerNs(DIGIKAM_NAMESPACE, "digiKam");
    }
    initialized = true;
}

bool is_blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// With exiv2_mutex held. An empty or blank packet holds nothing.
Exiv2::XmpData decode(std::string_view packet) {
    initialize_exiv2();
    Exiv2::XmpData data;
    if (is_blank(packet)) return data;
    if (packet.find("http://www.w3.org/1999/02/22-rdf-syntax-ns#") == std::string_view::npos) {
        throw MalformedSidecar("not an XMP packet (no RDF in it)");
    }
    last_exiv2_message.clear();
    int result = 0;
    try {
        result = Exiv2::XmpParser::decode(data, std::string(packet));
    } catch (const std::exception& e) {
        throw MalformedSidecar(std::string("not readable as XMP: ") + e.what());
    }
    if (result != 0) {
        throw MalformedSidecar("not valid XMP" + (last_exiv2_message.empty() ? std::string()
                                                                             : " (" + last_exiv2_message + ")"));
    }
    return data;
}

// Every property as Exiv2 sees it: key to type and value.
using Properties = std::map<std::string, std::pair<std::string, std::string>>;

Properties properties_of(const Exiv2::XmpData& data) {
    Properties properties;
    for (const auto& datum : data) properties[datum.key()] = {datum.typeName() ? datum.typeName() : "", datum.toString()};
    return properties;
}

// The namespace names a packet declares (xmlns:prefix="name"), read from its text.
std::set<std::string> declared_namespaces(std::string_view packet) {
    std::set<std::string> names;
    for (std::size_t at = packet.find("xmlns:"); at != std::string_view::npos; at = packet.find("xmlns:", at + 6)) {
        const std::size_t equals = packet.find('=', at);
        if (equals == std::string_view::npos || equals + 1 >= packet.size()) break;
        const char quote = packet[equals + 1];
        if (quote != '"' && quote != '\'') continue;
        const std::size_t end = packet.find(quote, equals + 2);
        if (end == std::string_view::npos) break;
        names.insert(std::string(packet.substr(equals + 2, end - equals - 2)));
    }
    return names;
}

std::optional<long> whole_number(const Exiv2::XmpData& data, const char* key) {
    const auto found = data.findKey(Exiv2::XmpKey(key));
    if (found == data.end()) return std::nullopt;
    const std::string text = found->toString();
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);  // xmp:Rating is a real number
    if (end == text.c_str() || !std::isfinite(value)) return std::nullopt;
    return std::lround(value);
}

SidecarDecision decision_of(const Exiv2::XmpData& data) {
    SidecarDecision decision;
    decision.rating = whole_number(data, RATING_KEY);
    decision.pick_label = whole_number(data, PICK_LABEL_KEY);
    const auto label = data.findKey(Exiv2::XmpKey(LABEL_KEY));
    if (label != data.end()) decision.label = label->toString();
    return decision;
}

}  // namespace

SidecarVerdict SidecarDecision::verdict() const {
    if ((rating && *rating >= 1) || (pick_label && *pick_label == 3)) return SidecarVerdict::kept;
    if ((rating && *rating == -1) || (pick_label && *pick_label == 1)) return SidecarVerdict::rejected;
    return SidecarVerdict::none;
}

SidecarDecision read_sidecar_decision(std::string_view packet) {
    std::lock_guard lock(exiv2_mutex);
    return decision_of(decode(packet));
}

bool carries_mark(const SidecarDecision& decision, SidecarMark mark) {
    if (mark == SidecarMark::reject) return decision.rating == -1 && decision.pick_label == 1;
    if (mark == SidecarMark::unkeep) return decision.pick_label != 3;
    return decision.pick_label == 3;
}

std::string apply_sidecar_mark(std::string_view packet, SidecarMark mark) {
    std::lock_guard lock(exiv2_mutex);
    Exiv2::XmpData data = decode(packet);
    Properties expected = properties_of(data);
    if (mark == SidecarMark::unkeep) {
        const auto pick = data.findKey(Exiv2::XmpKey(PICK_LABEL_KEY));
        if (pick != data.end()) data.erase(pick);
        expected.erase(PICK_LABEL_KEY);
    } else {
        if (mark == SidecarMark::reject) data[RATING_KEY] = Exiv2::XmpTextValue("-1");
        data[PICK_LABEL_KEY] = Exiv2::XmpTextValue(mark == SidecarMark::reject ? "1" : "3");
        const Properties marked = properties_of(data);
        for (const char* key : {RATING_KEY, PICK_LABEL_KEY}) {
            const auto value = marked.find(key);
            if (value != marked.end()) expected[key] = value->second;
        }
    }

    std::string out;
    last_exiv2_message.clear();
    int result = 0;
    try {
        result = Exiv2::XmpParser::encode(out, data,
                                          Exiv2::XmpParser::omitPacketWrapper | Exiv2::XmpParser::useCompactFormat);
    } catch (const std::exception& e) {
        throw MalformedSidecar(std::string("Exiv2 can't write it back: ") + e.what());
    }
    if (result != 0) {
        throw MalformedSidecar("Exiv2 can't write it back" +
                               (last_exiv2_message.empty() ? std::string() : " (" + last_exiv2_message + ")"));
    }

    // A packet left with no property at all (an unkeep of a sidecar that held only the keep) is
    // still a packet, so that it reads back as one.
    if (is_blank(out)) {
        out = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n"
              "  <rdf:Description rdf:about=\"\"/>\n </rdf:RDF>\n</x:xmpmeta>\n";
    }

    // What Exiv2 wrote must read back as what was there, plus the mark, in the same namespaces.
    if (properties_of(decode(out)) != expected) {
        throw MalformedSidecar("Exiv2 can't write back all of its properties unchanged");
    }
    std::set<std::string> allowed = declared_namespaces(packet);
    allowed.insert({DIGIKAM_NAMESPACE, XMP_NAMESPACE, "adobe:ns:meta/", "http://www.w3.org/1999/02/22-rdf-syntax-ns#"});
    for (const std::string& name : declared_namespaces(out)) {
        if (!allowed.count(name)) {
            throw MalformedSidecar("Exiv2 would write its properties under another namespace name (" + name + ")");
        }
    }
    return XML_DECLARATION + out;
}

}  // namespace sharpsift
