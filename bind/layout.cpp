// The record layouts and enumerations this library was built with, for
// trelix_import_capi() in engines to compare with the headers they were
// compiled against.
#include "capi.h"

namespace trelix {

namespace {
const TRELIX_LayoutEntry built[] = {
    TRELIX_RECORD_LAYOUTS(TRELIX_LAYOUT_RECORD, TRELIX_LAYOUT_MEMBER, TRELIX_LAYOUT_ENUMERATOR)};
const TRELIX_Layout layout = {TRELIX_CAPI_VERSION, int(sizeof built / sizeof built[0]), built};
}  // namespace

const TRELIX_Layout* TRELIX_record_description() { return &layout; }

}  // namespace trelix
