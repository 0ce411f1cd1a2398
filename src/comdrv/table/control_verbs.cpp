/*
 * Keeps the commands in one constant table, built on first use, and derives both the lookup and
 * the message texts from it. control_verb_named walks the rows for an exact match, in which case
 * counts, and returns a pointer into the table, which stays valid because the vector is never
 * changed. control_port_verbs_text filters the same rows by their flags, so a new row reaches the
 * message without an edit there.
 */
#include "comdrv/table/control_verbs.h"

const std::vector<control_verb>& control_verbs()
{
    static const std::vector<control_verb> verbs = {
        {"break", verb_takes::length, true, true, false},
        {"set", verb_takes::settings, true, true, false},
        {"lines", verb_takes::nothing, true, true, false},
        {"dtr", verb_takes::on_off, true, true, false},
        {"rts", verb_takes::on_off, true, true, false},
        {"log", verb_takes::nothing, true, true, false},
        {"pulse", verb_takes::pulse, true, true, false},
        {"flush", verb_takes::nothing, true, true, false},
        {"stats", verb_takes::nothing, true, true, false},
        {"send", verb_takes::script, true, true, true},
        {"expect", verb_takes::script, true, true, true},
        {"watch", verb_takes::script, true, true, true, true},
        {"attach", verb_takes::script, true, true, true},
        {"sessions", verb_takes::nothing, false, true, false},
        {"hold", verb_takes::nothing, false, true, false},
        {"release", verb_takes::nothing, false, true, false},
        {"help", verb_takes::nothing, false, true, false},
        {"version", verb_takes::nothing, false, true, false},
    };
    return verbs;
}

const control_verb* control_verb_named(std::string_view word)
{
    for (const control_verb& verb : control_verbs())
        if (word == verb.name)
            return &verb;
    return nullptr;
}

std::string control_verb_reserved(const control_verb& verb)
{
    return std::string(verb.name) + ": reserved for a command to come, not built yet";
}

std::string control_port_verbs_text()
{
    std::vector<const char*> names;
    for (const control_verb& verb : control_verbs())
        if (verb.of_port && verb.built)
            names.push_back(verb.name);
    std::string text;
    // The first name is tested before the last, so a single name gets no separator, while three
    // give "a, b or c".
    for (size_t i = 0; i < names.size(); ++i)
        text += std::string(i == 0 ? "" : i + 1 == names.size() ? " or " : ", ") + names[i];
    return text;
}
