/*
 * Expands the templates in argument values against a VarScope. render_value rebuilds a Value tree
 * with an explicit stack. visit either opens a frame for a container or hands a finished leaf to
 * deliver. deliver appends that value to the frame below it or, when no frame is left, stores it
 * as the result. The other functions render the entries of a flat collection one by one, in order.
 */
#include "core/src/vars/render.hpp"

namespace va {
namespace {

Value render_string(const Text& text, const VarScope& scope) {
  StringWithVars parsed = StringWithVars::parse(text);
  // A plain template keeps the original Text, so no new string is built.
  if (parsed.is_plain()) return Value::from_string(text);
  return Value::from_string(parsed.render(scope).inner());
}

}  // namespace

Value render_value(const Value& root, const VarScope& scope) {
  // One frame per open container; a finished child is appended to the
  // frame below it.
  struct Frame {
    const Value* source;
    std::size_t next = 0;
    Array items;
    std::vector<std::pair<Text, Value>> members;
  };
  std::vector<Frame> stack;
  Value result;

  auto deliver = [&](Value rendered) {
    if (stack.empty()) {
      result = std::move(rendered);
      return;
    }
    Frame& parent = stack.back();
    if (const Object* object = parent.source->as_object()) {
      // parent.next was already advanced when this child was visited, so next - 1 is its entry.
      // The first member is visited at next 0, which leaves next at 1, and the key is read from
      // entries()[0].
      parent.members.emplace_back(object->entries()[parent.next - 1].key, std::move(rendered));
    } else {
      parent.items.push_back(std::move(rendered));
    }
  };
  auto visit = [&](const Value& value) {
    if (const Object* object = value.as_object()) {
      Frame f{&value};
      f.members.reserve(object->size());
      stack.push_back(std::move(f));
    } else if (const Array* array = value.as_array()) {
      Frame f{&value};
      f.items.reserve(array->size());
      stack.push_back(std::move(f));
    } else if (const Text* text = value.as_text()) {
      deliver(render_string(*text, scope));
    } else {
      deliver(value);
    }
  };

  // A scalar root is delivered straight into result, and then the loop never runs.
  visit(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (const Object* object = top.source->as_object()) {
      if (top.next < object->size()) {
        // visit may push onto the stack and invalidate `top`, so the loop restarts right after it.
        visit(object->entries()[top.next++].value);
        continue;
      }
      // Keys come in order already and stay unique.
      Value built = Value::from_pairs(std::move(top.members));
      // Popping first makes deliver see the parent frame at the back rather than this finished
      // one.
      stack.pop_back();
      deliver(std::move(built));
    } else {
      const Array& array = *top.source->as_array();
      if (top.next < array.size()) {
        visit(array[top.next++]);
        continue;
      }
      Value built = Value::from_vec(std::move(top.items));
      stack.pop_back();
      deliver(std::move(built));
    }
  }
  return result;
}

Object render_object_entries(const Object& object, const VarScope& scope) {
  std::vector<std::pair<Text, Value>> members;
  members.reserve(object.size());
  // Each value goes through render_value, so nested containers are also walked without recursion.
  for (const auto& entry : object) members.emplace_back(entry.key, render_value(entry.value, scope));
  return Object::from_pairs(std::move(members));
}

std::vector<StringWithVars> render_vec(const std::vector<StringWithVars>& texts, const VarScope& scope) {
  std::vector<StringWithVars> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(t.render(scope));
  return out;
}

std::vector<TemplatePair> render_pair_vec(const std::vector<TemplatePair>& pairs, const VarScope& scope) {
  std::vector<TemplatePair> out;
  out.reserve(pairs.size());
  // The key and value templates of each pair are rendered independently.
  for (const auto& [a, b] : pairs) out.emplace_back(a.render(scope), b.render(scope));
  return out;
}

}  // namespace va
