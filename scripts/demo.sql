-- The demo database of scripts/make-demo-home.sh (SQLite). Passwords are in clear text: this
-- is sample data for trying the service, not a pattern for a real user table.
CREATE TABLE users (
  grp_id   VARCHAR(20) NOT NULL,
  usr_id   VARCHAR(20) NOT NULL,
  usr_name VARCHAR(40),
  passwd   VARCHAR(40) NOT NULL,
  PRIMARY KEY (grp_id, usr_id)
);
INSERT INTO users VALUES
  ('G1', 'kim',    '김민준', 'demo'),
  ('G1', 'lee',    '이서연', 'demo'),
  ('G2', 'park',   '박지호', 'demo'),
  ('G2', '홍길동', '홍길동', 'demo');

CREATE TABLE versions (
  kind VARCHAR(20) PRIMARY KEY,
  ver  VARCHAR(20) NOT NULL
);
INSERT INTO versions VALUES ('app', '3.0.0'), ('client', '3.0.2');

CREATE TABLE products (
  id    INTEGER PRIMARY KEY,
  name  VARCHAR(40) NOT NULL,
  price MONEY NOT NULL,
  stock INTEGER NOT NULL
);
INSERT INTO products VALUES
  (1, '사과 (부사)',     3500,  120),
  (2, '배 (신고)',       4200,   80),
  (3, '감귤 1kg',        6900,   45),
  (4, '녹차 티백 50개', 12000,   30),
  (5, '포기김치 2kg',   15800,   12);

CREATE TABLE orders (
  id         INTEGER PRIMARY KEY,
  product_id INTEGER NOT NULL,
  qty        INTEGER NOT NULL,
  ordered    DATETIME NOT NULL,
  note       VARCHAR(100)
);
INSERT INTO orders VALUES
  (1, 1, 10, '2026-12-01 09:30:00', '정기 주문'),
  (2, 3,  2, '2026-12-02 14:05:10', NULL),
  (3, 5,  1, '2026-12-03 18:45:00', '문 앞에 놓아 주세요');
