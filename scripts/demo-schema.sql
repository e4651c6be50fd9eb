-- The sample database of `scripts/run --demo`: a small shop.
CREATE SCHEMA shop;
SET search_path = shop, public;

CREATE TABLE customers (
    id         integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name       text NOT NULL,
    email      text UNIQUE,
    city       text,
    created_at timestamptz NOT NULL DEFAULT now()
);
COMMENT ON TABLE customers IS 'People who bought something';

CREATE TABLE categories (
    id     integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name   text NOT NULL UNIQUE,
    parent integer REFERENCES categories (id)
);

CREATE TABLE products (
    id          integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    category_id integer NOT NULL REFERENCES categories (id),
    name        text NOT NULL,
    price       numeric(10, 2) NOT NULL CHECK (price >= 0),
    in_stock    integer NOT NULL DEFAULT 0
);
CREATE INDEX products_category_idx ON products (category_id);

CREATE TABLE orders (
    id          integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    customer_id integer NOT NULL REFERENCES customers (id),
    ordered_at  timestamptz NOT NULL DEFAULT now(),
    status      text NOT NULL DEFAULT 'open' CHECK (status IN ('open', 'paid', 'shipped', 'cancelled'))
);
CREATE INDEX orders_customer_idx ON orders (customer_id);

CREATE TABLE order_items (
    order_id   integer NOT NULL REFERENCES orders (id) ON DELETE CASCADE,
    product_id integer NOT NULL REFERENCES products (id),
    quantity   integer NOT NULL CHECK (quantity > 0),
    unit_price numeric(10, 2) NOT NULL,
    PRIMARY KEY (order_id, product_id)
);

INSERT INTO customers (name, email, city) VALUES
    ('Ada Byron', 'ada@example.org', 'London'),
    ('Grace Hopper', 'grace@example.org', 'New York'),
    ('Edsger Dijkstra', 'edsger@example.org', 'Eindhoven'),
    ('Barbara Liskov', 'barbara@example.org', 'Boston'),
    ('Niklaus Wirth', 'niklaus@example.org', 'Zürich');

INSERT INTO categories (name, parent) VALUES ('Books', NULL), ('Hardware', NULL);
INSERT INTO categories (name, parent) VALUES ('Databases', 1), ('Keyboards', 2);

INSERT INTO products (category_id, name, price, in_stock) VALUES
    (3, 'Designing Data Systems', 42.50, 12),
    (3, 'SQL in Practice', 29.90, 30),
    (1, 'Algorithms Illustrated', 35.00, 7),
    (4, 'Mechanical keyboard', 119.00, 4),
    (2, 'USB cable', 6.99, 120);

INSERT INTO orders (customer_id, ordered_at, status) VALUES
    (1, now() - interval '9 days', 'shipped'),
    (2, now() - interval '6 days', 'paid'),
    (3, now() - interval '2 days', 'open'),
    (1, now() - interval '1 day', 'open'),
    (5, now() - interval '3 hours', 'cancelled');

INSERT INTO order_items VALUES
    (1, 1, 1, 42.50), (1, 5, 2, 6.99),
    (2, 4, 1, 119.00),
    (3, 2, 3, 29.90), (3, 3, 1, 35.00),
    (4, 5, 5, 6.99),
    (5, 1, 1, 42.50);

CREATE VIEW order_totals AS
SELECT o.id AS order_id, c.name AS customer, o.status, sum(i.quantity * i.unit_price) AS total
FROM orders o
JOIN customers c ON c.id = o.customer_id
JOIN order_items i ON i.order_id = o.id
GROUP BY o.id, c.name, o.status;

CREATE FUNCTION customer_revenue(customer integer) RETURNS numeric
LANGUAGE sql STABLE
AS $$
    SELECT coalesce(sum(i.quantity * i.unit_price), 0)
    FROM orders o JOIN order_items i ON i.order_id = o.id
    WHERE o.customer_id = customer AND o.status <> 'cancelled'
$$;

ALTER ROLE demo SET search_path = shop, public;
