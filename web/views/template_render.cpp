// Analysis turns a template tree, started in a given output context, into a program: static
// text already rewritten for the page, and each action paired with its escaping. A template
// called from several contexts gets one program per context. Execution then walks a program,
// so a page without actions is one append.
#include "web/views/template_render.h"

#include "web/views/template_context.h"

#include <atomic>
#include <map>
#include <mutex>

namespace web::tmpl {

namespace {

// Checked by run, where the page itself counts as one: 100 programs may be active at once, and
// starting the 101st fails. A template that calls itself as deep as its data goes is stopped here.
constexpr int kMaxCallDepth = 100;
// Checked by compile, and it counts unfinished programs, not calls. A template that calls itself
// in the same context meets its own unfinished program and goes no deeper, while a chain of 201
// different templates fails.
constexpr int kMaxAnalysisDepth = 200;
// Nested blocks times nested calls: bounded so that a hostile page cannot exhaust the stack.
constexpr int kMaxNesting = 1000;

struct Entry;
struct Compiled;

// One step of a program. The pointers in it are borrowed: pipe points into the tree of the
// template the op came from, callee into the variants of the called one, so both must outlive the
// op.
struct Op {
    enum class Kind { Text, Output, Exec, If, Range, With, Call };
    Kind kind = Kind::Text;
    int line = 0;
    std::string text;
    // Null for Text, and for a Call without an argument; the other kinds have one.
    const Pipeline* pipe = nullptr;
    Escaping esc;
    std::vector<Op> body;
    // For If and With the branch taken on a false value, for Range what runs when there are no
    // items.
    std::vector<Op> elseBody;
    // A pointer rather than a nested program, so a recursive template can refer back to the
    // program it is part of.
    const Compiled* callee = nullptr;
};

// One template analysed for one start context. A template called both in plain text and inside a
// script has two of these, with different escaping for the same actions.
struct Compiled {
    const Entry* entry = nullptr;
    Context start;
    // Means something once done is set. Until then a caller has to carry on from start instead.
    Context end;
    bool done = false;       // the analysis of this program has finished
    bool assumedEnd = false; // a recursive call took `start` as its end context
    std::vector<Op> ops;
};

// Kept behind a pointer in the map, because Compiled::entry and Analyzer::added_ hold its address,
// and the atomic makes it impossible to move.
struct Entry {
    std::string name;
    // Ops point at pipelines inside this tree, so it must stay unchanged once an analysis has used
    // it.
    std::unique_ptr<Tree> tree;
    std::vector<std::unique_ptr<Compiled>> variants; // guarded by Impl::analysisMutex
    // Set after a failed analysis too. Without the lock, load it with acquire before reading top
    // or topError.
    std::atomic<bool> analysed{false};
    const Compiled* top = nullptr; // written once, before analysed is set
    std::string topError;          // likewise
};

} // namespace

struct TemplateSet::Impl {
    std::string name;
    // The delimiters in here are string views, so the characters behind them must live as long as
    // the set parses templates.
    ParseOptions options;
    // The transparent std::less<> lets find look up a string_view without building a std::string.
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries;
    std::mutex analysisMutex;

    // Const, yet it hands out a mutable Entry: execute is const and still has to store the result
    // of the analysis there.
    Entry* find(std::string_view n) const {
        const auto it = entries.find(n);
        return it == entries.end() ? nullptr : it->second.get();
    }
};

namespace {

// Serves a single compileTop call, since a failure leaves the depth counters raised. It adds
// programs to the templates that are called as well as to the one asked for, so the caller must
// hold the mutex of the whole set.
class Analyzer {
  public:
    explicit Analyzer(const TemplateSet::Impl& set) : set_(set) {}

    // The program of e started in `start`, or null with error() set. On failure every program
    // this analysis added is removed again, so no half-made program is ever reused.
    const Compiled* compileTop(Entry& e) {
        const Compiled* c = compile(e, Context{});
        // A page has to finish in plain text. One that stops inside an attribute value passes node
        // by node and is caught here.
        if (c && c->end.state != State::Text) {
            error_ = errorText(e.name, "ends inside " + describeContext(c->end));
            c = nullptr;
        }
        // Programs that finished must go as well, because they may call the failed one or rely on
        // its assumed end. Each was pushed last onto its variants, so if this analysis gave A two
        // programs and B one, A loses its last two and B its last one, and programs from earlier
        // analyses stay.
        if (!c) {
            for (auto it = added_.rbegin(); it != added_.rend(); ++it)
                (*it)->variants.pop_back();
        }
        return c;
    }

    const std::string& error() const { return error_; }

  private:
    // Returns the program of e for this start context, analysing the body if there is none yet. It
    // calls itself through list and call when the body calls other templates.
    const Compiled* compile(Entry& e, const Context& start) {
        for (const auto& v : e.variants) {
            // The match may still be under analysis further up the stack, which means the template
            // reached itself, directly or through others. Returning it unfinished is what ends the
            // recursion.
            if (v->start == start) {
                if (!v->done)
                    v->assumedEnd = true;
                return v.get();
            }
        }
        if (++depth_ > kMaxAnalysisDepth) {
            error_ = errorText(e.name, "template calls nested too deeply");
            return nullptr;
        }
        e.variants.push_back(std::make_unique<Compiled>());
        added_.push_back(&e);
        // This pointer survives nested calls that add more variants of e: a growing vector moves
        // the unique_ptrs, not the programs they own.
        Compiled* c = e.variants.back().get();
        c->entry = &e;
        c->start = start;
        Context ctx = start;
        if (!list(e, e.tree->root, ctx, c->ops))
            return nullptr;
        c->end = ctx;
        c->done = true;
        --depth_;
        // What follows the recursive call was analysed as if the call ended in start. Now that the
        // real end is known, the two must agree. A template that starts in text, calls itself and
        // then ends inside a tag fails here.
        if (c->assumedEnd && !(ctx == start)) {
            error_ = errorText(e.name, "cannot compute the output context of a recursive call");
            return nullptr;
        }
        return c;
    }

    bool fail(const Entry& e, int line, std::string_view what) {
        error_ = errorText(e.name, line, what);
        return false;
    }

    // Blocks and calls share one count, because call leads through compile back to here. A page's
    // own nodes are level 1, an if among them level 2, and the body of a template called in that
    // if level 3.
    bool list(Entry& e, const std::vector<Node>& nodes, Context& ctx, std::vector<Op>& ops) {
        if (++nesting_ > kMaxNesting)
            return fail(e, nodes.empty() ? 0 : nodes.front().line, "templates nested too deeply");
        const bool ok = listBody(e, nodes, ctx, ops);
        --nesting_;
        return ok;
    }

    bool listBody(Entry& e, const std::vector<Node>& nodes, Context& ctx, std::vector<Op>& ops) {
        for (const Node& n : nodes) {
            bool ok = true;
            switch (n.kind) {
            case NodeKind::Text:
                ok = text(e, n, ctx, ops);
                break;
            case NodeKind::Action:
                ok = action(e, n, ctx, ops);
                break;
            case NodeKind::If:
            case NodeKind::With:
                ok = branches(e, n, ctx, ops);
                break;
            case NodeKind::Range:
                ok = range(e, n, ctx, ops);
                break;
            case NodeKind::Template:
                ok = call(e, n, ctx, ops);
                break;
            }
            if (!ok)
                return false;
        }
        return true;
    }

    // Static text joins the text op before it, so a run of text is one append at execution.
    bool text(const Entry& e, const Node& n, Context& ctx, std::vector<Op>& ops) {
        // The ops vector belongs to one body, so text is not joined across an action or a branch:
        // text, action, text gives three ops. A joined op keeps the line of its first piece.
        if (ops.empty() || ops.back().kind != Op::Kind::Text) {
            ops.emplace_back();
            ops.back().line = n.line;
        }
        // Appends the rewritten text to the op and moves ctx on, so the next node is judged by
        // where this text ended.
        if (auto processed = processText(ctx, n.text, ops.back().text); !processed)
            return fail(e, n.line, processed.error().text());
        return true;
    }

    // An action that declares or assigns a variable writes nothing, so it needs no escaping.
    bool action(const Entry& e, const Node& n, Context& ctx, std::vector<Op>& ops) {
        Op op;
        op.line = n.line;
        op.pipe = &n.pipe;
        // Exec covers two cases: a pipeline with variables, and an action whose escaping is Drop.
        // Both are still evaluated, so an error in them still stops the page, but neither writes a
        // value.
        op.kind = Op::Kind::Exec;
        if (n.pipe.decl.empty()) {
            auto escaping = escapingFor(ctx);
            if (!escaping)
                return fail(e, n.line, escaping.error().text());
            op.esc = escaping.value();
            if (op.esc.inner != InnerEscape::Drop)
                op.kind = Op::Kind::Output;
        }
        ops.push_back(std::move(op));
        return true;
    }

    // Either branch of if or with may run, so both must end in the same context.
    bool branches(Entry& e, const Node& n, Context& ctx, std::vector<Op>& ops) {
        Op op;
        op.kind = n.kind == NodeKind::If ? Op::Kind::If : Op::Kind::With;
        op.line = n.line;
        op.pipe = &n.pipe;
        // Both branches start from the same context, hence two copies. Without an else the second
        // list is empty and b stays equal to ctx, so the body must then end in the context it
        // began in.
        Context a = ctx;
        Context b = ctx;
        if (!list(e, n.list, a, op.body) || !list(e, n.elseList, b, op.elseBody))
            return false;
        if (!(a == b))
            return fail(e, n.line,
                        std::string("the branches of {{") +
                            (n.kind == NodeKind::If ? "if" : "with") +
                            "}} end in different contexts: " + describeContext(a) + " and " +
                            describeContext(b));
        ctx = a;
        ops.push_back(std::move(op));
        return true;
    }

    // Takes ctx as const because a range may not change it: no rounds, many rounds and the else
    // have to leave the page in the same context.
    bool range(Entry& e, const Node& n, const Context& ctx, std::vector<Op>& ops) {
        Op op;
        op.kind = Op::Kind::Range;
        op.line = n.line;
        op.pipe = &n.pipe;
        Context a = ctx;
        Context b = ctx;
        if (!list(e, n.list, a, op.body) || !list(e, n.elseList, b, op.elseBody))
            return false;
        // The body runs again from where it ended, so it must end where it began.
        if (!(a == ctx))
            return fail(e, n.line,
                        "the body of {{range}} ends in " + describeContext(a) + " but begins in " +
                            describeContext(ctx));
        if (!(b == ctx))
            return fail(e, n.line,
                        "the {{else}} of {{range}} ends in " + describeContext(b) +
                            " but begins in " + describeContext(ctx));
        ops.push_back(std::move(op));
        return true;
    }

    // A called template is analysed for the context it is called in (once per context).
    bool call(const Entry& e, const Node& n, Context& ctx, std::vector<Op>& ops) {
        // Names are resolved during analysis, so a call to an undefined template fails the page
        // even if it stands in a branch the data would not take.
        Entry* callee = set_.find(n.text);
        if (!callee)
            return fail(e, n.line, "template \"" + n.text + "\" is not defined");
        const Compiled* c = compile(*callee, ctx);
        if (!c)
            return false;
        // An unfinished program has no end yet, so its start stands in for it. compile has noted
        // that in assumedEnd and checks it when the body is complete.
        ctx = c->done ? c->end : c->start;
        Op op;
        op.kind = Op::Kind::Call;
        op.line = n.line;
        op.pipe = n.pipe.cmds.empty() ? nullptr : &n.pipe;
        op.callee = c;
        ops.push_back(std::move(op));
        return true;
    }

    const TemplateSet::Impl& set_;
    // One element per program added, so a template analysed for two contexts appears twice.
    std::vector<Entry*> added_;
    std::string error_;
    int depth_ = 0;
    int nesting_ = 0;
};

// The target for references to null. It lives at namespace scope, so such a reference stays valid
// whichever frame it is passed to.
const Value kNull;

// A value during execution: a reference into the data (or a longer-lived frame), or an owned
// temporary.
struct Val {
    // Null means the value is in own. Copying a Val that has a ref copies the pointer, not the
    // value behind it.
    const Value* ref = nullptr;
    Value own;
    bool trusted = false; // written without escaping (the page a layout wraps)

    const Value& get() const { return ref ? *ref : own; }
    // Keeps just the address, so it must not be given a temporary; those go through owned.
    static Val of(const Value& v) { return Val{&v, Value(), false}; }
    static Val owned(Value v) { return Val{nullptr, std::move(v), false}; }
};

struct Var {
    // Views a string in Pipeline::decl, which stays in the tree for the whole run.
    std::string_view name;
    Val val;
};

// Built afresh for one execute call. A failure returns straight up without undoing all counters
// and variables, so the object is not to be run again afterwards.
class Executor {
  public:
    Executor(std::string& out, const ExecOptions& options) : out_(out), options_(options) {}

    // Runs one program with its own dot, "$" and variables, and puts the caller's back at the end.
    // The value behind dot must outlive the call, since root_ keeps its address.
    bool run(const Compiled& c, const Value& dot) {
        if (++depth_ > kMaxCallDepth) {
            error_ = errorText(c.entry->name, "template calls nested more than " +
                                                  std::to_string(kMaxCallDepth) + " deep");
            return false;
        }
        const Compiled* saved = current_;
        const Value* savedRoot = root_;
        const std::size_t savedBase = base_;
        current_ = &c;
        root_ = &dot;
        // Hides the caller's variables. With two of them on the stack base_ becomes 2, the called
        // template's first variable lands at index 2, and findVar does not look below that.
        base_ = vars_.size();
        const bool ok = ops(c.ops, dot);
        vars_.resize(base_);
        current_ = saved;
        root_ = savedRoot;
        base_ = savedBase;
        --depth_;
        return ok;
    }

    const std::string& error() const { return error_; }

  private:
    // Reads current_, so it needs a run in progress. The depth check in run comes before current_
    // is set and therefore builds its error from c.
    bool fail(int line, std::string_view what) {
        error_ = errorText(current_->entry->name, line, what);
        return false;
    }

    bool step(int line) {
        // A limit of 0 means none, and the counter then stays at 0. With a limit of 5 the sixth
        // step fails. The count runs on across calls and blocks.
        if (options_.maxSteps != 0 && ++steps_ > options_.maxSteps)
            return fail(line, "execution step limit reached");
        return true;
    }

    // Counted again at run time because recursion, a single program to the analysis, goes as deep
    // here as the data leads it.
    bool ops(const std::vector<Op>& list, const Value& dot) {
        if (++nesting_ > kMaxNesting)
            return fail(list.empty() ? 0 : list.front().line, "templates nested too deeply");
        const bool ok = opsBody(list, dot);
        --nesting_;
        return ok;
    }

    bool opsBody(const std::vector<Op>& list, const Value& dot) {
        for (const Op& op : list) {
            if (!step(op.line))
                return false;
            switch (op.kind) {
            case Op::Kind::Text:
                out_.append(op.text);
                break;
            case Op::Kind::Output:
            case Op::Kind::Exec: {
                Val v;
                if (!pipeline(*op.pipe, dot, v, op.kind == Op::Kind::Exec))
                    return false;
                if (op.kind == Op::Kind::Output)
                    write(v, op.esc);
                break;
            }
            case Op::Kind::If:
            case Op::Kind::With: {
                // Taken before the pipeline runs, so that a variable declared in the condition
                // disappears together with those declared in the body.
                const std::size_t mark = vars_.size();
                Val v;
                if (!pipeline(*op.pipe, dot, v, true))
                    return false;
                bool ok = true;
                // For with, the body's dot may refer to the value inside v, so v has to stay in
                // scope until the body has run.
                if (v.get().truthy())
                    ok = ops(op.body, op.kind == Op::Kind::With ? v.get() : dot);
                else
                    ok = ops(op.elseBody, dot);
                vars_.resize(mark);
                if (!ok)
                    return false;
                break;
            }
            case Op::Kind::Range:
                if (!range(op, dot))
                    return false;
                break;
            case Op::Kind::Call: {
                // A call without an argument gives the called template null for both dot and "$",
                // not the caller's dot.
                Val v = Val::of(kNull);
                if (op.pipe && !pipeline(*op.pipe, dot, v, true))
                    return false;
                if (!run(*op.callee, v.get()))
                    return false;
                break;
            }
            }
        }
        return true;
    }

    // Evaluates the list once and runs the body per element with that element as dot. The elements
    // are used by reference, so v has to live until the last round is over.
    bool range(const Op& op, const Value& dot) {
        const std::size_t mark = vars_.size();
        Val v;
        // Declared names are bound per round below, not to the ranged value.
        Pipeline const& p = *op.pipe;
        if (!pipeline(p, dot, v, false, true))
            return false;
        const Value& seq = v.get();
        const auto round = [&](const Value& key, const Value& elem) {
            // A round costs a step of its own, so a range with an empty body still runs into the
            // limit. Three items and a body of one text op take 7 steps: 1 for the range, then 3
            // times 2.
            if (!step(op.line))
                return false;
            // Variables declared in the body last for one round; the next one starts with the
            // stack at this size again.
            const std::size_t inner = vars_.size();
            if (p.decl.size() == 1) {
                vars_.push_back(std::make_unique<Var>(Var{p.decl[0], Val::of(elem)}));
            } else if (p.decl.size() == 2) {
                // The key is a temporary made for this round, so the variable owns a copy. The
                // element lives in the ranged value and can be referred to.
                vars_.push_back(std::make_unique<Var>(Var{p.decl[0], Val::owned(key)}));
                vars_.push_back(std::make_unique<Var>(Var{p.decl[1], Val::of(elem)}));
            }
            const bool ok = ops(op.body, elem);
            vars_.resize(inner);
            return ok;
        };
        bool ok = true;
        switch (seq.kind()) {
        case Value::Kind::Null:
            break;
        case Value::Kind::Array:
            for (std::size_t i = 0; ok && i < seq.items().size(); ++i)
                ok = round(Value::number(static_cast<double>(i)), seq.items()[i]);
            break;
        case Value::Kind::Map:
            for (std::size_t i = 0; ok && i < seq.members().size(); ++i)
                ok = round(Value::string(seq.members()[i].first), seq.members()[i].second);
            break;
        default:
            return fail(op.line, "range over a " + kindName(seq) +
                                     ": only lists, maps and null can be ranged over");
        }
        // Testing ok first keeps a failed round from being followed by more output.
        if (ok && seq.size() == 0)
            ok = ops(op.elseBody, dot);
        vars_.resize(mark);
        return ok;
    }

    static std::string kindName(const Value& v) {
        switch (v.kind()) {
        case Value::Kind::Null:
            return "null";
        case Value::Kind::Bool:
            return "bool";
        case Value::Kind::Number:
            return "number";
        case Value::Kind::String:
            return "string";
        case Value::Kind::Array:
            return "list";
        case Value::Kind::Map:
            return "map";
        }
        return "value";
    }

    // Searches from the newest variable down, so an inner declaration hides an outer one of the
    // same name, and stops at the running template's first variable.
    Var* findVar(std::string_view name) {
        for (std::size_t i = vars_.size(); i > base_; --i)
            if (vars_[i - 1]->name == name)
                return vars_[i - 1].get();
        return nullptr;
    }

    // Runs a pipeline. With `declare` its variables are bound (or assigned); `rangeDecl` leaves
    // that to the range.
    bool pipeline(const Pipeline& p, const Value& dot, Val& result, bool declare,
                  bool rangeDecl = false) {
        bool have = false;
        for (const Command& cmd : p.cmds) {
            // Kept apart from result, because the command may read the previous value through the
            // piped pointer while it fills in its own.
            Val next;
            if (!command(cmd, dot, have ? &result : nullptr, next))
                return false;
            result = std::move(next);
            have = true;
        }
        if (rangeDecl || p.decl.empty() || !declare)
            return true;
        if (p.assign) {
            // Changes the variable where it was declared, so the new value outlasts the block.
            // With $x declared as 1 before an if and assigned 2 inside it, $x is 2 afterwards; a
            // declaration inside the if would have ended with it.
            Var* v = findVar(p.decl[0]);
            if (!v)
                return fail(p.line, "variable \"" + p.decl[0] + "\" is not declared");
            // An assigned value may outlive the frame it came from: keep a copy.
            v->val = Val::owned(result.get());
            return true;
        }
        // Copied rather than moved out, because the caller goes on using result: with takes it as
        // dot after binding it to a variable.
        Val stored = result.ref ? Val::of(*result.ref) : Val::owned(result.own);
        stored.trusted = result.trusted;
        vars_.push_back(std::make_unique<Var>(Var{p.decl[0], std::move(stored)}));
        return true;
    }

    bool operand(const Operand& o, const Value& dot, Val& out) {
        switch (o.kind) {
        case OperandKind::Dot:
            out = Val::of(dot);
            return true;
        case OperandKind::Field:
            out = Val::of(dot);
            break;
        case OperandKind::Variable:
            if (o.text == "$") {
                out = Val::of(*root_);
            } else {
                Var* v = findVar(o.text);
                if (!v)
                    return fail(line_, "variable \"" + o.text + "\" is not declared");
                // Owned values are copied so that a later assignment cannot change this one.
                out = v->val.ref ? Val::of(*v->val.ref) : Val::owned(v->val.own);
                out.trusted = v->val.trusted;
            }
            break;
        case OperandKind::String:
            out = Val::owned(Value::string(o.text));
            return true;
        case OperandKind::Number:
            out = Val::owned(Value::number(o.number));
            return true;
        case OperandKind::Bool:
            out = Val::owned(Value::boolean(o.boolean));
            return true;
        case OperandKind::Nil:
            out = Val::of(kNull);
            return true;
        case OperandKind::Pipe:
            // Fields may follow the parentheses, so the result goes into out and the loop below
            // continues from it.
            if (!pipeline(*o.pipe, dot, out, false))
                return false;
            break;
        }
        for (const std::string& f : o.fields) {
            const Value& base = out.get();
            // Null passes through the rest of the chain: if .User is missing, .User.Name gives
            // null instead of an error. A field of a string or a number does fail.
            if (base.isNull()) {
                out = Val::of(kNull);
                continue;
            }
            if (base.kind() != Value::Kind::Map)
                return fail(line_,
                            "field " + f + " of a " + kindName(base) + ": only maps have fields");
            // When out owns its value, m points inside it. Val::owned copies the member into its
            // parameter before the assignment replaces the old value; assigning in place would
            // read from what is being overwritten.
            const Value* m = base.find(f);
            // A missing key finds nothing, and nothing writes nothing.
            if (!m)
                out = Val::of(kNull);
            else if (out.ref)
                out = Val::of(*m);
            else
                out = Val::owned(*m);
        }
        out.trusted = false;
        return true;
    }

    bool command(const Command& cmd, const Value& dot, Val* piped, Val& result) {
        // Operands carry no line of their own, so errors found in operand take it from here.
        line_ = cmd.line;
        if (cmd.func == Func::None)
            return operand(cmd.args[0], dot, result);
        // Must come before the arguments are evaluated, since and and or may stop early and leave
        // later ones untouched.
        if (cmd.func == Func::And || cmd.func == Func::Or)
            return andOr(cmd, dot, piped, result);
        // A piped value becomes the last argument: .N piped into "lt 5" gives lt the arguments 5
        // and .N, so it asks whether 5 is less than .N.
        std::vector<Val> args(cmd.args.size() + (piped ? 1 : 0));
        for (std::size_t i = 0; i < cmd.args.size(); ++i)
            if (!operand(cmd.args[i], dot, args[i]))
                return false;
        if (piped)
            args.back() = std::move(*piped);
        line_ = cmd.line;
        return apply(cmd, args, result);
    }

    // and / or evaluate their arguments lazily, left to right, and give the one that decided.
    bool andOr(const Command& cmd, const Value& dot, Val* piped, Val& result) {
        const std::size_t argc = cmd.args.size() + (piped ? 1 : 0);
        if (argc == 0)
            return fail(cmd.line, cmd.funcName + " takes at least 1 argument, got 0");
        // "and 0 .X" returns 0 without looking at .X, so an error in .X does not arise. If no
        // argument decides, result still holds the last one: "and 1 2" gives 2.
        for (std::size_t i = 0; i < argc; ++i) {
            if (i < cmd.args.size()) {
                if (!operand(cmd.args[i], dot, result))
                    return false;
            } else {
                result = std::move(*piped);
            }
            const bool t = result.get().truthy();
            if ((cmd.func == Func::And && !t) || (cmd.func == Func::Or && t))
                return true;
        }
        return true;
    }

    bool wantArgs(const Command& cmd, const std::vector<Val>& args, std::size_t n) {
        if (args.size() == n)
            return true;
        return fail(cmd.line, cmd.funcName + " takes " + std::to_string(n) +
                                  (n == 1 ? " argument, got " : " arguments, got ") +
                                  std::to_string(args.size()));
    }

    bool apply(const Command& cmd, std::vector<Val>& args, Val& result) {
        switch (cmd.func) {
        case Func::Not:
            if (!wantArgs(cmd, args, 1))
                return false;
            result = Val::owned(Value::boolean(!args[0].get().truthy()));
            return true;
        case Func::Len:
            return len(cmd, args, result);
        case Func::Index:
            return index(cmd, args, result);
        case Func::Print: {
            std::string s;
            // The text forms one after another, with nothing between them.
            for (const Val& arg : args)
                appendPlain(s, arg.get());
            result = Val::owned(Value::string(s));
            return true;
        }
        case Func::Eq:
            return eq(cmd, args, result);
        case Func::Ne:
        case Func::Lt:
        case Func::Le:
        case Func::Gt:
        case Func::Ge:
            return order(cmd, args, result);
        case Func::External:
            return external(cmd, result);
        // None, And and Or are dealt with in command and do not get this far.
        default:
            return fail(cmd.line, "function \"" + cmd.funcName + "\" not defined");
        }
    }

    bool len(const Command& cmd, const std::vector<Val>& args, Val& result) {
        if (!wantArgs(cmd, args, 1))
            return false;
        const Value& v = args[0].get();
        if (v.kind() != Value::Kind::String && v.kind() != Value::Kind::Array &&
            v.kind() != Value::Kind::Map)
            return fail(cmd.line, "len: a " + kindName(v) + " has no length");
        result = Val::owned(Value::number(static_cast<double>(v.size())));
        return true;
    }

    // True when the first argument equals any of the others.
    bool eq(const Command& cmd, const std::vector<Val>& args, Val& result) {
        if (args.size() < 2)
            return fail(cmd.line,
                        "eq takes at least 2 arguments, got " + std::to_string(args.size()));
        bool any = false;
        // Stops at the first match, so later arguments are not checked for their kind: "eq 1 1 x"
        // with a string x is true, while "eq 1 x 1" fails on the string.
        for (std::size_t i = 1; i < args.size() && !any; ++i) {
            int r = 0;
            if (!compare(cmd, args[0].get(), args[i].get(), true, r))
                return false;
            any = r == 0;
        }
        result = Val::owned(Value::boolean(any));
        return true;
    }

    // Handles ne along with the orderings. Only ne asks compare for mere equality, which lets it
    // take nulls and booleans where lt and the others report an error.
    bool order(const Command& cmd, const std::vector<Val>& args, Val& result) {
        if (!wantArgs(cmd, args, 2))
            return false;
        int r = 0;
        if (!compare(cmd, args[0].get(), args[1].get(), cmd.func == Func::Ne, r))
            return false;
        const bool b = cmd.func == Func::Ne   ? r != 0
                       : cmd.func == Func::Lt ? r < 0
                       : cmd.func == Func::Le ? r <= 0
                       : cmd.func == Func::Gt ? r > 0
                                              : r >= 0;
        result = Val::owned(Value::boolean(b));
        return true;
    }

    // Of the engine's own functions only the layout placeholder has a meaning here.
    bool external(const Command& cmd, Val& result) {
        // Any other function name from the engine's map gets through parsing but fails here, and
        // just when the op is actually run.
        if (cmd.funcName != options_.embedName)
            return fail(cmd.line, "function \"" + cmd.funcName + "\" has nothing bound to it");
        if (!options_.embedded)
            return fail(cmd.line,
                        cmd.funcName + ": no layout is in use, so there is no page to embed");
        result = Val::owned(Value::string(*options_.embedded));
        result.trusted = true;
        return true;
    }

    // Three-way comparison; equality only (`equality`) also relates nulls and booleans.
    bool compare(const Command& cmd, const Value& a, const Value& b, bool equality, int& r) {
        // Values of different kinds are an error rather than unequal, except that null may be
        // tested for equality against anything. The 1 set there means "not equal" and says nothing
        // about order.
        if (a.kind() != b.kind()) {
            if (equality && (a.isNull() || b.isNull())) {
                r = 1;
                return true;
            }
            return fail(cmd.line, cmd.funcName + ": cannot compare a " + kindName(a) + " with a " +
                                      kindName(b));
        }
        switch (a.kind()) {
        case Value::Kind::Number:
            r = a.asNumber() < b.asNumber() ? -1 : a.asNumber() > b.asNumber() ? 1 : 0;
            return true;
        case Value::Kind::String:
            r = a.asString().compare(b.asString());
            // Brings the result down to -1, 0 or 1, the same values the number case gives.
            r = r < 0 ? -1 : r > 0 ? 1 : 0;
            return true;
        case Value::Kind::Null:
        case Value::Kind::Bool:
            if (!equality)
                return fail(cmd.line, cmd.funcName + ": a " + kindName(a) + " has no order");
            r = a == b ? 0 : 1;
            return true;
        default:
            return fail(cmd.line, cmd.funcName + ": a " + kindName(a) + " cannot be compared");
        }
    }

    // Follows the keys one by one from the first argument: "index .M "a" 2" takes member a of .M,
    // then position 2 of that. With no keys the first argument itself is the result.
    bool index(const Command& cmd, std::vector<Val>& args, Val& result) {
        if (args.empty())
            return fail(cmd.line, "index takes at least 1 argument, got 0");
        // An owned first argument lives in args, which command destroys on return, so whatever is
        // found inside it has to be copied out at the end.
        const bool owned = args[0].ref == nullptr;
        const Value* cur = &args[0].get();
        for (std::size_t i = 1; i < args.size(); ++i) {
            const Value& key = args[i].get();
            if (cur->kind() == Value::Kind::Array || cur->kind() == Value::Kind::String) {
                if (key.kind() != Value::Kind::Number)
                    return fail(cmd.line,
                                "index: a list position must be a number, not a " + kindName(key));
                const double k = key.asNumber();
                // The range test comes first, because converting an out-of-range double to size_t
                // is undefined. Written as a negation it also rejects NaN. 1.5 is in range for a
                // list of three but converts to 1, which differs, so it fails too.
                if (!(k >= 0 && k < static_cast<double>(cur->size())) ||
                    k != static_cast<double>(static_cast<std::size_t>(k)))
                    return fail(cmd.line, "index: position out of range");
                // A string gives the byte at that position as a number: position 1 of "abc" is 98.
                // The cast through unsigned char keeps bytes above 127 from turning negative. A
                // further key fails, since a number cannot be indexed.
                if (cur->kind() == Value::Kind::String) {
                    result = Val::owned(Value::number(
                        static_cast<unsigned char>(cur->asString()[static_cast<std::size_t>(k)])));
                    return i + 1 == args.size()
                               ? true
                               : fail(cmd.line, "index: a number has no positions");
                }
                cur = &cur->items()[static_cast<std::size_t>(k)];
            } else if (cur->kind() == Value::Kind::Map) {
                if (key.kind() != Value::Kind::String)
                    return fail(cmd.line,
                                "index: a map key must be a string, not a " + kindName(key));
                const Value* m = cur->find(key.asString());
                // A missing key gives null, but one more key after it is an error, unlike a field
                // chain, where null carries on to the end.
                cur = m ? m : &kNull;
            } else if (cur->isNull()) {
                return fail(cmd.line, "index: null has no positions or keys");
            } else {
                return fail(cmd.line, "index: a " + kindName(*cur) + " has no positions or keys");
            }
        }
        if (owned) {
            Value copy = *cur;
            result = Val::owned(std::move(copy));
        } else {
            result = Val::of(*cur);
        }
        return true;
    }

    // Escapes in up to two layers: inner for the language the value stands in, then outer for the
    // attribute around it. The browser undoes the attribute's layer first, so it has to be put on
    // last.
    void write(const Val& v, const Escaping& e) {
        const Value& value = v.get();
        if (value.isNull())
            return;
        if (v.trusted) {
            out_.append(value.asString());
            return;
        }
        // With no outer layer the text goes straight to the page. Otherwise it is collected in
        // inner_, which the code at the end passes through the second escape.
        std::string& target = e.outer == OuterEscape::None ? out_ : inner_;
        inner_.clear();
        if (e.inner == InnerEscape::JsValue) {
            // Spaces keep the value from joining the tokens around it ("x-{{.N}}" with -1).
            target.push_back(' ');
            appendJson(target, value);
            target.push_back(' ');
        } else {
            plain_.clear();
            appendPlain(plain_, value);
            // With neither layer set this is plain page text, and the HTML escape is applied here.
            // With just an outer layer the text is copied unchanged, because escaping it twice
            // would turn "<" into "&amp;lt;".
            switch (e.inner) {
            case InnerEscape::None:
                if (e.outer == OuterEscape::None)
                    escapeHtml(target, plain_);
                else
                    target.append(plain_);
                break;
            case InnerEscape::Drop:
                return;
            case InnerEscape::AttrName:
                escapeAttrName(target, plain_);
                break;
            case InnerEscape::UrlStart:
            case InnerEscape::UrlPath:
                escapeUrl(target, plain_, e.inner == InnerEscape::UrlStart);
                break;
            case InnerEscape::UrlQuery:
                escapeUrlQuery(target, plain_);
                break;
            case InnerEscape::JsString:
            case InnerEscape::JsTemplate:
            case InnerEscape::JsRegexp:
                escapeJsString(target, plain_, e.inner);
                break;
            case InnerEscape::CssValue:
                escapeCssValue(target, plain_);
                break;
            case InnerEscape::CssString:
                escapeCssString(target, plain_);
                break;
            case InnerEscape::JsValue:
                break;
            }
        }
        if (e.outer == OuterEscape::Html)
            escapeHtml(out_, inner_);
        else if (e.outer == OuterEscape::Unquoted)
            escapeUnquotedAttr(out_, inner_);
    }

    // The caller's string. Text is appended as the ops run, so a failure leaves what was written
    // up to that point.
    std::string& out_;
    // A reference, so the options must exist for as long as the executor does.
    const ExecOptions& options_;
    const Compiled* current_ = nullptr;
    const Value* root_ = &kNull;
    std::vector<std::unique_ptr<Var>> vars_;
    std::size_t base_ = 0;
    std::size_t steps_ = 0;
    int depth_ = 0;
    int nesting_ = 0;
    int line_ = 0;
    // Scratch buffers for write, members so that their memory can be reused from one action to the
    // next. Their content does not outlast a call.
    std::string plain_;
    std::string inner_;
    std::string error_;
};

} // namespace

TemplateSet::TemplateSet(std::string name, ParseOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->name = std::move(name);
    impl_->options = std::move(options);
}

// Defined here, where Impl is complete, because the unique_ptr needs the full type to delete it.
TemplateSet::~TemplateSet() = default;

const std::string& TemplateSet::name() const {
    return impl_->name;
}

// Adds the file's trees to the set; if the text does not parse, the set stays as it was. Parsing
// takes no lock and may replace entries that compiled programs point to, so it belongs before the
// first execute.
core::Result<void, core::Error> TemplateSet::parse(std::string_view name, std::string_view text) {
    auto trees = parseTemplate(name, text, impl_->options);
    if (!trees)
        return core::unexpected(std::move(trees.error()));
    for (Tree& t : trees.value()) {
        auto e = std::make_unique<Entry>();
        // Copied before the tree is moved away on the next line, which takes the name with it.
        e->name = t.name;
        e->tree = std::make_unique<Tree>(std::move(t));
        // A template with a name already in the set replaces the earlier one, so the last
        // definition wins.
        impl_->entries[e->name] = std::move(e);
    }
    return {};
}

bool TemplateSet::contains(std::string_view name) const {
    return impl_->find(name) != nullptr;
}

// Analyses the template on its first use and runs the stored program from then on. After an error,
// out may already hold part of the page.
core::Result<void, core::Error> TemplateSet::execute(std::string_view name, const Value& data,
                                                     std::string& out,
                                                     const ExecOptions& options) const {
    Entry* e = impl_->find(name);
    if (!e)
        return core::unexpected(core::Error("template: no template \"" + std::string(name) +
                                            "\" in set \"" + impl_->name + "\""));
    // The usual path takes no lock. This acquire pairs with the release store below, so a thread
    // that sees true also sees top, topError and the finished programs.
    if (!e->analysed.load(std::memory_order_acquire)) {
        std::lock_guard lock(impl_->analysisMutex);
        // Checked again because another thread may have done the analysis while this one waited
        // for the lock.
        if (!e->analysed.load(std::memory_order_relaxed)) {
            Analyzer a(*impl_);
            // May pick up a program made earlier, when another page called this template from
            // plain text.
            e->top = a.compileTop(*e);
            if (!e->top)
                e->topError = a.error();
            e->analysed.store(true, std::memory_order_release);
        }
    }
    // A failed analysis is remembered: later calls return the same text without trying again.
    if (!e->top)
        return core::unexpected(core::Error(e->topError));
    // The variables and counters of a run live in this object and the programs are just read, so
    // several threads can execute the same template at once, each with its own out.
    Executor x(out, options);
    if (!x.run(*e->top, data))
        return core::unexpected(core::Error(x.error()));
    return {};
}

} // namespace web::tmpl
