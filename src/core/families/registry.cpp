#include "core/families/registry.h"

#include "core/families/book_basis_families.h"
#include "core/families/price_families.h"
#include "core/families/trade_flow_families.h"

namespace rq::core::families {

const std::vector<const FamilyDef*>& all_families() {
    static const std::vector<const FamilyDef*> all = [] {
        std::vector<const FamilyDef*> out;
        for (const auto* families : {&price_families(), &trade_flow_families(), &book_basis_families()})
            for (const auto& f : *families) out.push_back(&f);
        return out;
    }();
    return all;
}

const FamilyDef* find_family(const std::string& name) {
    for (const FamilyDef* f : all_families())
        if (f->name == name) return f;
    return nullptr;
}

}  // namespace rq::core::families
