"""Expression graphs as flat node tables.

A plan keeps its features as a list of nodes in evaluation order, each (op, input node
numbers, params), so that shared sub-expressions are stored and evaluated once and nothing
recurses over deep expressions (evaluation, pickling, the saved file)."""


def flatten(roots):
    """Nodes reachable from `roots` (a dict name -> expression), inputs before their users;
    returns (nodes, outputs) with outputs mapping each name to its node number."""
    numbers, nodes, outputs = {}, [], {}
    for name, root in roots.items():
        stack = [(root, False)]
        while stack:
            node, inputs_done = stack.pop()
            if id(node) in numbers:
                continue
            if inputs_done:
                numbers[id(node)] = len(nodes)
                nodes.append((node.op, tuple(numbers[id(e)] for e in node.inputs), node.params))
                continue
            stack.append((node, True))
            stack.extend((e, False) for e in reversed(node.inputs) if id(e) not in numbers)
        outputs[name] = numbers[id(root)]
    return nodes, outputs


def last_uses(nodes, outputs):
    """For every node, the number of the last node that reads it (outputs are never released)."""
    last = list(range(len(nodes)))
    for user, (_, inputs, _) in enumerate(nodes):
        for i in inputs:
            last[i] = user
    for i in outputs.values():
        last[i] = len(nodes)
    return last
