"""What the resource generators share."""


def write_if_changed(path, data):
    try:
        with open(path, encoding='utf-8') as f:
            if f.read() == data:
                return
    except OSError:
        pass
    with open(path, 'w', encoding='utf-8') as f:
        f.write(data)
